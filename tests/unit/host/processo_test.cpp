// Runs the real executable with frames on its standard input.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apoio/processo.h"
#include "apoio_host.h"

namespace kov::host {
namespace {

using teste::quadro;

struct Execucao {
  std::string saida;
  std::string erro;
  int status = -1;  // exit status, or -signal when killed
};

void escreverTudo(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;  // the child may be gone (EPIPE): nothing more to give it
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string lerTudo(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
  }
}

// How the child finds the broken-pipe signal when it starts.
enum class Pipe { Padrao, Ignorado, Bloqueado };

// Starts the executable with `args`, feeds it `entrada` (small enough for a pipe buffer),
// and collects its output. `fecharSaida`: the reader of its stdout is gone from the start.
Execucao rodar(const std::vector<std::string>& args, const std::string& entrada, bool fecharSaida = false,
               Pipe pipe = Pipe::Padrao, const std::string& programa = KOV_ASSINADOR) {
  // Writes to a child that has gone must fail here, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::kov::teste::Lancamento l;
  l.argv = {programa};
  l.argv.insert(l.argv.end(), args.begin(), args.end());
  l.descritores = {{0, in[0]}, {1, out[1]}, {2, err[1]}};
  // Ignored: inherited from this process, which ignores it.
  l.sigpipePadrao = pipe != Pipe::Ignorado;
  l.sigpipeBloqueado = pipe == Pipe::Bloqueado;
  pid_t pid = -1;
  const int rc = ::kov::teste::lancar(l, pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Execucao e;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << rc;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return e;
  }
  if (fecharSaida) ::close(out[0]);
  escreverTudo(in[1], entrada);
  ::close(in[1]);
  if (!fecharSaida) {
    e.saida = lerTudo(out[0]);
    ::close(out[0]);
  }
  e.erro = lerTudo(err[0]);
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  e.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
  return e;
}

const std::string ping = std::string(teste::pedidoPing);

TEST(Processo, PingBytesExatos) {
  auto e = rodar({"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi/"}, quadro(ping));
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.saida, std::string("\x34\x00\x00\x00", 4) + std::string(teste::respostaPing));
  EXPECT_EQ(e.erro, "");
}

TEST(Processo, Tabela) {
  const std::string ok = quadro(teste::respostaPing);
  const std::string erroPedido = quadro(R"({"ok":false,"erro":"Pedido inválido.","codigo":"pedido"})");
  struct Caso {
    const char* nome;
    std::vector<std::string> args;
    std::string entrada;
    int status;
    std::string saida;
  } casos[] = {
      {"SemEntrada", {}, "", 0, ""},
      {"ErroEDepoisPing", {"--parent-window=7"}, quadro("[]") + quadro(ping), 0, erroPedido + ok},
      {"ZeroParaMesmoComQuadrosDepois", {}, quadro(ping) + teste::cabecalho(0) + quadro(ping), 0, ok},
      {"TamanhoAlemDoLimite", {}, teste::cabecalho(0x100001) + quadro(ping), 0, ""},
      {"QuadroCortado", {}, quadro(ping) + teste::cabecalho(100) + "{", 0, ok},
      {"Versao", {"versao"}, quadro(ping), 0, "1.4.1\n"},
      {"VersaoTracos", {"--version", "x"}, "", 0, "1.4.1\n"},
      // A key that matches "origem" only when case is ignored never overrides the exact one.
      {"OrigemEmCaixaAltaNaoSobrescreve", {},
       quadro(R"({"acao":"ping","origem":"https://evil.example","ORIGEM":"https://)" KOV_SITE R"("})"), 0,
       quadro(R"({"ok":false,"erro":"Este site não está autorizado a usar o KOV Assinador.","codigo":"origem"})")},
      {"OrigemExataDepoisDaCaixaAlta", {},
       quadro(R"({"acao":"ping","ORIGEM":"https://evil.example","origem":"https://)" KOV_SITE R"("})"), 0, ok},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto e = rodar(c.args, c.entrada);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.saida, c.saida);
    EXPECT_EQ(e.erro, "");
  }
}

TEST(Processo, LeitorDaSaidaSumiuTerminaPorSigpipe) {
  auto e = rodar({}, quadro(ping) + quadro(ping));
  ASSERT_EQ(e.status, 0);
  // However the browser left the signal, the first answer nobody reads ends the host.
  struct Caso {
    const char* nome;
    Pipe pipe;
  } casos[] = {{"padrao", Pipe::Padrao}, {"herdado ignorado", Pipe::Ignorado}, {"herdado bloqueado", Pipe::Bloqueado}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    e = rodar({}, quadro(ping) + quadro(ping), true, c.pipe);
    EXPECT_EQ(e.status, -SIGPIPE);
    EXPECT_EQ(e.erro, "");
  }
}

// The executable answers by itself whatever needs no certificate work, so it does so even
// without the full host beside it; the first request that needs the store is where it
// loads that. A broken installation (the full host missing, or not executable) says so on
// stderr, answers that request with an error the page can show, and ends with status 1.
TEST(Processo, SemOHostCompletoAoLado) {
  const auto pasta = std::filesystem::temp_directory_path() / ("kov-frente-" + std::to_string(::getpid()));
  std::filesystem::create_directories(pasta);
  const std::string sozinho = (pasta / "kov-assinador").string();
  std::filesystem::copy_file(KOV_ASSINADOR, sozinho, std::filesystem::copy_options::overwrite_existing);
  const std::string ok = quadro(teste::respostaPing);
  const std::string listar = R"({"acao":"listar","origem":"app://kov-pdf-desktop"})";
  const std::string quebrado = quadro(
      R"({"ok":false,"erro":"Não foi possível ler os certificados deste computador (a instalação do KOV Assinador está incompleta; instale-o de novo).","codigo":"loja"})");
  struct Caso {
    const char* nome;
    std::vector<std::string> args;
    std::string entrada;
    int status;
    std::string saida;
    bool erro;  // something on stderr
    bool nucleoSemExecucao = false;  // the full host is there, but not executable
  } casos[] = {
      {"Ping", {}, quadro(ping) + quadro(ping), 0, ok + ok, false},
      {"ErrosDoEnvelope", {},
       quadro("[]") + quadro(R"({"acao":"ping","origem":"https://outro.exemplo"})") +
           quadro(R"({"acao":"apagar","origem":"app://kov-pdf-desktop"})"),
       0,
       quadro(R"({"ok":false,"erro":"Pedido inválido.","codigo":"pedido"})") +
           quadro(R"({"ok":false,"erro":"Este site não está autorizado a usar o KOV Assinador.","codigo":"origem"})") +
           quadro(R"({"ok":false,"erro":"Ação desconhecida.","codigo":"acao"})"),
       false},
      {"SemEntrada", {}, "", 0, "", false},
      {"Versao", {"versao"}, "", 0, "1.4.1\n", false},
      {"ListarDepoisDoPing", {}, quadro(ping) + quadro(listar), 1, ok + quebrado, true},
      {"HostCompletoSemExecucao", {}, quadro(listar) + quadro(ping), 1, quebrado, true, true},
      {"Desinstalar", {"desinstalar"}, "", 1, "", true},
  };
  const auto nucleo = pasta / "kov-assinador-nucleo";
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::filesystem::remove(nucleo);
    if (c.nucleoSemExecucao) {
      std::ofstream(nucleo) << "#!/bin/sh\nexit 0\n";
      std::filesystem::permissions(nucleo, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    auto e = rodar(c.args, c.entrada, false, Pipe::Padrao, sozinho);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.saida, c.saida);
    if (c.erro) {
      EXPECT_NE(e.erro.find("kov-assinador-nucleo"), std::string::npos) << e.erro;
    } else {
      EXPECT_EQ(e.erro, "");
    }
  }
  std::filesystem::remove_all(pasta);
}

}  // namespace
}  // namespace kov::host
