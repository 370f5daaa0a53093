/*
 * Tests ExecutorOsascript with ExecutorFalso's script standing in for the osascript program. The
 * script records the exact argv, so the tests can check the AppleScript lines passed with -e. They
 * also check that the title and text arrive as the last two arguments, read through argv items
 * rather than written into the script. The tests then check how standard output and the exit
 * status become a button answer or a secret, and what happens when the program path does not
 * exist.
 */
#include "dialogo/executor_osascript.h"

#include <gtest/gtest.h>

#include "executor_falso.h"

namespace {

using kov::ExecutorOsascript;
using kov::RespostaSegredo;

// Title and text a script would misread if they were ever put inside it.
const std::string kTitulo = "Título \"com aspas\" \\ e\nlinha";
// The quotes, backslashes, line feeds and embedded shell command would change the script if either
// value were ever spliced into it.
const std::string kTexto = "\" & (do shell script \"rm -rf ~\") & \"\n\\n tab\t fim";

// There are six "-e" pairs, which make 12 arguments, followed by the title and the text for 14 in
// total. Only the third script line differs between calls.
std::vector<std::string> esperado(const std::string& linha3) {
  return {"-e", "on run argv", "-e", "activate", "-e", linha3, "-e", "if gave up of r then return \"\"",
          "-e", "return button returned of r", "-e", "end run", kTitulo, kTexto};
}

TEST(ExecutorOsascript, QuatorzeArgumentosExatos) {
  struct Caso {
    std::vector<std::string> botoes;
    std::string padrao, icone, linha3;
  };
  // Button names and the default button are quoted inside the script, while the title and text are
  // not. The give-up limit is 300 seconds in every case.
  const Caso casos[] = {
      {{"Não", "Sim"}, "Não", "note",
       "set r to display dialog (item 2 of argv) with title (item 1 of argv) buttons {\"Não\", \"Sim\"} "
       "default button \"Não\" with icon note giving up after 300"},
      {{"Cancelar", "Assinar"}, "Cancelar", "caution",
       "set r to display dialog (item 2 of argv) with title (item 1 of argv) buttons {\"Cancelar\", "
       "\"Assinar\"} default button \"Cancelar\" with icon caution giving up after 300"},
      {{"OK"}, "OK", "note",
       "set r to display dialog (item 2 of argv) with title (item 1 of argv) buttons {\"OK\"} default "
       "button \"OK\" with icon note giving up after 300"},
  };
  ExecutorFalso falso;
  ExecutorOsascript executor(falso.programa());
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.linha3);
    // responder also clears the recorded argv, so argumentos reflects only this call.
    falso.responder("x\n", "0");
    executor.Mostrar(kTitulo, kTexto, c.botoes, c.padrao, c.icone);
    EXPECT_EQ(falso.argumentos(), esperado(c.linha3));
  }
}

TEST(ExecutorOsascript, Respostas) {
  struct Caso {
    const char* nome;
    std::string saida, codigo;
    std::string resposta;
    bool respondido;
  };
  // Outer whitespace is trimmed, including Unicode spaces, but letter case is kept. Blank output
  // means the dialog gave up, and it still counts as answered with an empty reply. A nonzero exit
  // or a signal makes the result unanswered even when there is output.
  const Caso casos[] = {
      {"botao com quebra de linha", "Sim\n", "0", "Sim", true},
      {"espacos dos dois lados", " \t Assinar \r\n", "0", "Assinar", true},
      {"espaco unicode em volta", "\xC2\xA0Sim\xE2\x80\x83\n", "0", "Sim", true},
      {"caixa diferente fica como veio", "sim\n", "0", "sim", true},
      {"desistiu apos o limite", "\n", "0", "", true},
      {"saida nao zero", "Sim\n", "1", "", false},
      {"morto por sinal", "Sim\n", "sinal", "", false},
  };
  ExecutorFalso falso;
  ExecutorOsascript executor(falso.programa());
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    falso.responder(c.saida, c.codigo);
    auto r = executor.Mostrar("t", "x", {"Não", "Sim"}, "Não", "note");
    EXPECT_EQ(r.resposta, c.resposta);
    EXPECT_EQ(r.respondido, c.respondido);
  }
}

// A program path that does not exist makes Mostrar unanswered, Disponivel false and PedirSegredo
// Indisponivel. The last check shows that Disponivel is true for a path that exists.
TEST(ExecutorOsascript, ExecutorAusente) {
  ExecutorFalso falso;
  ExecutorOsascript executor(falso.ausente());
  auto r = executor.Mostrar("t", "x", {"OK"}, "OK", "note");
  EXPECT_FALSE(r.respondido);
  EXPECT_EQ(r.resposta, "");
  EXPECT_FALSE(executor.Disponivel());
  EXPECT_EQ(executor.PedirSegredo("t", "x").estado, RespostaSegredo::Estado::Indisponivel);
  EXPECT_TRUE(ExecutorOsascript(falso.programa()).Disponivel());
}

TEST(ExecutorOsascript, PedirSegredo) {
  struct Caso {
    const char* nome;
    std::string saida, codigo;
    RespostaSegredo::Estado estado;
    std::string valor;
  };
  using E = RespostaSegredo::Estado;
  // The typed value is followed by a line holding 1, and the value itself may be empty or end in
  // 1. Output "0", or a lone "1" with no value line before it, gives Cancelado. A nonzero exit
  // gives Indisponivel.
  const Caso casos[] = {
      {"digitado", "12 34\n1\n", "0", E::Digitado, "12 34"},
      {"digitado vazio", "\n1\n", "0", E::Digitado, ""},
      {"segredo que termina em 1", "0001\n1\n", "0", E::Digitado, "0001"},
      {"cancelado ou desistiu", "0\n", "0", E::Cancelado, ""},
      {"saida inesperada", "1\n", "0", E::Cancelado, ""},
      {"falhou", "", "1", E::Indisponivel, ""},
  };
  ExecutorFalso falso;
  ExecutorOsascript executor(falso.programa());
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    falso.responder(c.saida, c.codigo);
    auto r = executor.PedirSegredo("PIN", "Digite o PIN");
    EXPECT_EQ(r.estado, c.estado);
    // The secret is reached only through dados() and tamanho(), so it is compared as raw bytes.
    EXPECT_EQ(std::string(r.valor.dados(), r.valor.tamanho()), c.valor);
    auto args = falso.argumentos();
    // PedirSegredo also passes 14 arguments, with the title and text in the last two positions.
    ASSERT_EQ(args.size(), 14u);
    EXPECT_EQ(args[12], "PIN");
    EXPECT_EQ(args[13], "Digite o PIN");
  }
}

}  // namespace
