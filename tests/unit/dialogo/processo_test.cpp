/*
 * Tests kov::processo::executar and executarSegredo on small /bin/sh scripts written into a
 * PastaTemporaria. The checks cover how a child's end is reported and that arguments reach it
 * without a shell. They also show that stdout and stderr are both drained, stdin is /dev/null and
 * leaked descriptors are closed. Further checks show that extra environment touches only the
 * child, that a secret's size limit is kept, and that a CanalVigiado kills the child once its
 * pipe's reader is gone.
 */
#include "dialogo/processo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "pasta_temporaria.h"

namespace {

using kov::processo::executar;
using kov::processo::executarSegredo;
using kov::processo::Opcoes;

// Copies the secret's bytes into a string only so they can be compared.
std::string textoDe(const kov::Segredo& s) { return std::string(s.dados(), s.tamanho()); }

// codigo is the exit status after a normal exit, the signal number when porSinal is set, and -1
// when the program never started. Output written before a kill is kept. A relative name is not
// looked up in PATH, and a file without execute permission does not start.
TEST(Processo, ComoOFilhoTermina) {
  PastaTemporaria pasta;
  struct Caso {
    const char* nome;
    std::string programa;
    bool iniciado, porSinal;
    int codigo;
    std::string saida;
  };
  // The last case uses a comma expression: it writes a script without the execute bit, then yields
  // its path.
  const Caso casos[] = {
      {"exit 0 com saida", pasta.script("a", "printf 'ola\\n'\n"), true, false, 0, "ola\n"},
      {"exit 3", pasta.script("b", "printf parcial; exit 3\n"), true, false, 3, "parcial"},
      {"morto por sinal", pasta.script("c", "printf antes; kill -KILL $$\n"), true, true, SIGKILL, "antes"},
      {"programa ausente", pasta / "nao-existe", false, false, -1, ""},
      {"caminho relativo nao procura no PATH", "sh", false, false, -1, ""},
      {"sem permissao de execucao", (pasta.escrever("d", "#!/bin/sh\n"), pasta / "d"), false, false, -1, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    auto r = executar(c.programa, {});
    EXPECT_EQ(r.iniciado, c.iniciado);
    EXPECT_EQ(r.porSinal, c.porSinal);
    EXPECT_EQ(r.codigo, c.codigo);
    EXPECT_EQ(r.saida, c.saida);
  }
}

// Each argument is printed between brackets. Word splitting, globbing or substitution would change
// the brackets, and the touch would create a file.
TEST(Processo, ArgumentosChegamIntactosSemShell) {
  PastaTemporaria pasta;
  std::string prog = pasta.script("eco", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  const std::vector<std::string> args = {"a b", "$(touch x)", "'\"\\", "linha\nnova", "", "*"};
  auto r = executar(prog, args);
  ASSERT_TRUE(r.SaiuCom(0));
  EXPECT_EQ(r.saida, "[a b][$(touch x)]['\"\\][linha\nnova][][*]");
}

// Both streams well past a pipe's buffer: reading only one of them would deadlock.
TEST(Processo, SaidaGrandeEErrosGrandesSemTravar) {
  PastaTemporaria pasta;
  std::string prog = pasta.script(
      "grande", "i=0; while [ $i -lt 4000 ]; do echo 0123456789012345678901234567890123456789; "
                "echo erro-erro-erro-erro-erro-erro-erro-erro >&2; i=$((i+1)); done\n");
  auto r = executar(prog, {});
  ASSERT_TRUE(r.SaiuCom(0));
  // Each stdout line is 40 digits plus a newline, 41 bytes, so 4000 lines give 164000 bytes.
  EXPECT_EQ(r.saida.size(), 4000u * 41u);
  EXPECT_TRUE(r.erros.empty()) << "stderr is dropped unless asked for";

  Opcoes o;
  o.guardarErros = true;
  // stderr is still drained in full so the child can finish, but only its first 100 bytes are
  // kept.
  o.limiteErros = 100;
  auto r2 = executar(prog, {}, o);
  ASSERT_TRUE(r2.SaiuCom(0));
  EXPECT_EQ(r2.erros.size(), 100u);
  EXPECT_EQ(r2.saida.size(), 4000u * 41u);
}

// F_DUPFD returns a copy numbered 100 or above without close-on-exec. The script prints where its
// stdin points, copies stdin (nothing, from /dev/null) and prints "vazou" only if that number is
// open in the child.
TEST(Processo, EntradaNulaEDescritoresFechados) {
  PastaTemporaria pasta;
  // A descriptor of ours without close-on-exec must not reach the child.
  int vazado = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(vazado, 100);
  std::string prog = pasta.script(
      "fds", "readlink /proc/self/fd/0; cat; if [ -e /proc/self/fd/" + std::to_string(vazado) +
                 " ]; then echo vazou; fi\n");
  // The copy is closed right after the run so it does not outlive the check.
  auto r = executar(prog, {});
  ::close(vazado);
  ASSERT_TRUE(r.SaiuCom(0));
  EXPECT_EQ(r.saida, "/dev/null\n");
}

// Started with its standard input and output closed, the parent must still capture the
// child's output (the pipe must not land on descriptors 0 and 1).
TEST(Processo, FuncionaComEntradaESaidaFechadas) {
  // The copies restore descriptors 0 and 1 afterwards. While closed, they are the lowest free
  // numbers, which a new pipe would take.
  int guarda0 = ::dup(0), guarda1 = ::dup(1);
  ASSERT_GE(guarda0, 0);
  ASSERT_GE(guarda1, 0);
  ::close(0);
  ::close(1);
  auto r = executar("/bin/sh", {"-c", "echo oi; echo erro >&2"});
  ::dup2(guarda0, 0);
  ::dup2(guarda1, 1);
  ::close(guarda0);
  ::close(guarda1);
  ASSERT_TRUE(r.SaiuCom(0));
  // stderr's "erro" must not end up in saida.
  EXPECT_EQ(r.saida, "oi\n");
}

// setenv changes this process's own environment. The extra list replaces one inherited variable
// and adds another whose value "a=b" shows that only the first '=' ends the name. The parent's
// values stay unchanged afterwards.
TEST(Processo, AmbienteExtraSoParaOFilho) {
  PastaTemporaria pasta;
  ::setenv("KOV_TESTE_HERDADA", "herdada", 1);
  ::setenv("KOV_TESTE_TROCADA", "antiga", 1);
  std::string prog = pasta.script("amb", "printf '%s|%s|%s' \"$KOV_TESTE_HERDADA\" \"$KOV_TESTE_TROCADA\" \"$KOV_TESTE_NOVA\"\n");
  Opcoes o;
  o.ambienteExtra = {"KOV_TESTE_TROCADA=nova", "KOV_TESTE_NOVA=a=b"};
  auto r = executar(prog, {}, o);
  ASSERT_TRUE(r.SaiuCom(0));
  EXPECT_EQ(r.saida, "herdada|nova|a=b");
  EXPECT_STREQ(::getenv("KOV_TESTE_TROCADA"), "antiga");
  EXPECT_EQ(::getenv("KOV_TESTE_NOVA"), nullptr);
  ::unsetenv("KOV_TESTE_HERDADA");
  ::unsetenv("KOV_TESTE_TROCADA");
}

// The fourth argument is the byte limit, and printf with %0Nd writes N zeros. 300 bytes over a
// limit of 256 set excedeu and empty the output; exactly 256 is kept whole, so the limit is
// inclusive.
TEST(Processo, SaidaComoSegredo) {
  PastaTemporaria pasta;
  auto r = executarSegredo(pasta.script("pin", "printf '12 34\\n'\n"), {});
  ASSERT_TRUE(r.SaiuCom(0));
  EXPECT_FALSE(r.excedeu);
  EXPECT_EQ(textoDe(r.saida), "12 34\n");

  auto longo = executarSegredo(pasta.script("longo", "printf '%0300d' 0\n"), {}, {}, 256);
  ASSERT_TRUE(longo.SaiuCom(0));
  EXPECT_TRUE(longo.excedeu);
  EXPECT_TRUE(longo.saida.vazio()) << "a cut-down secret is never handed out";

  auto exato = executarSegredo(pasta.script("exato", "printf '%0256d' 0\n"), {}, {}, 256);
  EXPECT_FALSE(exato.excedeu);
  EXPECT_EQ(exato.saida.tamanho(), 256u);
}

}  // namespace

namespace {

// The answer channel watched while a child runs: only a channel whose reader is gone
// ends the child (and calls back); a live reader or a descriptor that is not open changes
// nothing.
TEST(Processo, CanalVigiadoSoDerrubaOFilhoQuandoOLeitorSome) {
  // Passes the sleep length as $1 and prints "fim" only if the sleep ran to its end.
  PastaTemporaria pasta;
  const std::string prog = pasta.script("espera", "sleep \"$1\"; printf fim\n");
  struct Caso {
    const char* nome;
    enum { LeitorFechado, LeitorVivo, NaoAberto } canal;
    bool derruba;
  };
  const Caso casos[] = {
      {"leitor fechado", Caso::LeitorFechado, true},
      {"leitor vivo", Caso::LeitorVivo, false},
      {"descritor fechado", Caso::NaoAberto, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    int p[2];
    // The write end is the watched channel. Closing the read end makes it a channel without a
    // reader; closing both leaves a number that is not open.
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    int canal = p[1];
    if (c.canal == Caso::LeitorFechado) ::close(p[0]);
    if (c.canal == Caso::NaoAberto) {
      ::close(p[0]);
      ::close(p[1]);
    }
    int quedas = 0;
    kov::CanalVigiado vigiado;
    vigiado.vigiar(canal, [&] { ++quedas; });
    Opcoes o;
    o.canal = &vigiado;
    // Long enough to be cut short, short enough that a case that waits it out stays quick.
    auto r = executar(prog, {c.derruba ? "30" : "0.2"}, o);
    // The callback runs exactly once when the child is killed, and the killed child never prints
    // "fim".
    EXPECT_EQ(quedas, c.derruba ? 1 : 0);
    EXPECT_EQ(r.porSinal, c.derruba);
    EXPECT_EQ(r.saida, c.derruba ? "" : "fim");
    // Ends still open after each case are closed so the next case's pipe starts fresh.
    if (c.canal == Caso::LeitorVivo) ::close(p[0]);
    if (c.canal != Caso::NaoAberto) ::close(p[1]);
  }
}

}  // namespace
