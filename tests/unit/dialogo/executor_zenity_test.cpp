/*
 * Tests ExecutorZenity against ExecutorFalso, a fake program that records the arguments and
 * environment it was started with and replays a set output, exit code and stderr. Each check first
 * sets the fake's answer with responder, then calls Mostrar, PedirSegredo or Disponivel, and
 * compares either the recorded arguments or how the outcome maps to a response. The shared title
 * and text carry quotes, backslashes, markup, newlines and a leading "--text=". Argument checks
 * therefore show they reach the program unchanged, as single arguments shown with --no-markup.
 */
#include "dialogo/executor_zenity.h"

#include <gtest/gtest.h>

#include "executor_falso.h"

namespace {

using kov::ExecutorZenity;
using kov::RespostaSegredo;

// The expected arguments embed this text verbatim after "--title=", so any escaping, quoting or
// markup conversion by the executor fails the comparison.
const std::string kTitulo = "Título \"x\" \\n & <b>y</b>\nz";
// Starts with an option of its own and holds a command substitution: splitting or shell expansion
// would add an option or run a command.
const std::string kTexto = "--text=falso & $(id) \\ \"\n";

// Two buttons give --question with the last button as the OK label and the first as the cancel
// label. --default-cancel appears only when the default is the first button. One button gives
// --info. Three buttons give --question --switch with one --extra-button each, in order. "caution"
// adds --icon-name=dialog-warning before the timeout; "note" adds nothing.
TEST(ExecutorZenity, ArgumentosExatos) {
  struct Caso {
    const char* nome;
    std::vector<std::string> botoes;
    std::string padrao;
    std::vector<std::string> args;
    // Defaults to "note", so only the warning case fills this trailing field.
    std::string icone = "note";
  };
  const std::string t = "--title=" + kTitulo, x = "--text=" + kTexto;
  const Caso casos[] = {
      {"confirmacao", {"Não", "Sim"}, "Não",
       {"--question", t, x, "--no-markup", "--ok-label=Sim", "--cancel-label=Não", "--default-cancel",
        "--timeout=300"}},
      {"assinatura", {"Cancelar", "Assinar"}, "Cancelar",
       {"--question", t, x, "--no-markup", "--ok-label=Assinar", "--cancel-label=Cancelar",
        "--default-cancel", "--timeout=300"}},
      {"assinatura com icone de atencao", {"Cancelar", "Assinar"}, "Cancelar",
       {"--question", t, x, "--no-markup", "--ok-label=Assinar", "--cancel-label=Cancelar",
        "--default-cancel", "--icon-name=dialog-warning", "--timeout=300"},
       "caution"},
      {"padrao no botao que confirma", {"Não", "Sim"}, "Sim",
       {"--question", t, x, "--no-markup", "--ok-label=Sim", "--cancel-label=Não", "--timeout=300"}},
      {"aviso", {"OK"}, "OK", {"--info", t, x, "--no-markup", "--ok-label=OK", "--timeout=300"}},
      {"tres botoes", {"A", "B", "C"}, "A",
       {"--question", "--switch", t, x, "--no-markup", "--extra-button=A", "--extra-button=B",
        "--extra-button=C", "--timeout=300"}},
  };
  ExecutorFalso falso;
  ExecutorZenity executor(falso.programa());
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // Success with empty output lets each Mostrar finish; only the recorded arguments matter here.
    falso.responder("", "0");
    executor.Mostrar(kTitulo, kTexto, c.botoes, c.padrao, c.icone);
    EXPECT_EQ(falso.argumentos(), c.args);
  }
}

// The fake's environment report shows C.UTF-8 in both runs, with or without the extra list. The
// entry given to the second constructor argument reaches the child after it.
TEST(ExecutorZenity, LocalidadeUtf8EAmbienteDoTeste) {
  ExecutorFalso falso;
  ExecutorZenity(falso.programa()).Mostrar("t", "x", {"OK"}, "OK", "note");
  EXPECT_EQ(falso.ambiente(), "C.UTF-8|");
  ExecutorZenity(falso.programa(), {"KOV_TESTE_EXTRA=1"}).Mostrar("t", "x", {"OK"}, "OK", "note");
  EXPECT_EQ(falso.ambiente(), "C.UTF-8|1");
}

// Exit 0 answers with the last button, or with the single button of a notice. Exit 1 answers with
// the first button, unless stderr reports "cannot open display", which leaves it unanswered. Exit
// 5 (timeout) is answered but empty. Exit 255, a signal or an empty button list are unanswered.
// With three buttons the clicked label arrives on stdout with a trailing newline that is stripped.
TEST(ExecutorZenity, Respostas) {
  struct Caso {
    const char* nome;
    std::vector<std::string> botoes;
    std::string saida, codigo, erros;
    std::string resposta;
    bool respondido;
  };
  const std::vector<std::string> dois = {"Cancelar", "Assinar"};
  // Only its "cannot open display" part separates it from the theme warning, which still counts as
  // a click on Cancelar.
  const std::string semTela = "\n(zenity:1): Gtk-WARNING **: 10:00:00.000: cannot open display: :9\n";
  const Caso casos[] = {
      {"confirmou", dois, "", "0", "", "Assinar", true},
      {"cancelou, Escape ou fechou", dois, "", "1", "", "Cancelar", true},
      {"sem tela", dois, "", "1", semTela, "", false},
      {"aviso e outra queixa no stderr", dois, "", "1", "Gtk-WARNING: theme\n", "Cancelar", true},
      {"tempo esgotado", dois, "", "5", "", "", true},
      {"opcao desconhecida", dois, "", "255", "", "", false},
      {"morto por sinal", dois, "", "sinal", "", "", false},
      {"aviso clicado", {"OK"}, "", "0", "", "OK", true},
      {"aviso fechado", {"OK"}, "", "1", "", "OK", true},
      {"aviso sem tela", {"OK"}, "", "1", semTela, "", false},
      {"extra clicado", {"A", "B", "C"}, "B\n", "1", "", "B", true},
      {"extra fechado", {"A", "B", "C"}, "", "1", "", "", true},
      {"sem botoes", {}, "", "0", "", "", false},
  };
  ExecutorFalso falso;
  ExecutorZenity executor(falso.programa());
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    falso.responder(c.saida, c.codigo, c.erros);
    // The first button is the default; an empty list gets "" so the empty vector is never indexed.
    auto r = executor.Mostrar("t", "x", c.botoes, c.botoes.empty() ? "" : c.botoes[0], "caution");
    EXPECT_EQ(r.resposta, c.resposta);
    EXPECT_EQ(r.respondido, c.respondido);
  }
}

// A program that cannot start makes all three entry points report unavailability instead of an
// answer.
TEST(ExecutorZenity, ExecutorAusente) {
  ExecutorFalso falso;
  ExecutorZenity executor(falso.ausente());
  EXPECT_FALSE(executor.Mostrar("t", "x", {"Não", "Sim"}, "Não", "note").respondido);
  EXPECT_EQ(executor.PedirSegredo("t", "x").estado, RespostaSegredo::Estado::Indisponivel);
  EXPECT_FALSE(executor.Disponivel());
}

// Disponivel runs the program with only --version and needs exit 0; exit 1 with a display error
// gives false.
TEST(ExecutorZenity, Disponivel) {
  ExecutorFalso falso;
  ExecutorZenity executor(falso.programa());
  falso.responder("3.44.0\n", "0");
  EXPECT_TRUE(executor.Disponivel());
  EXPECT_EQ(falso.argumentos(), std::vector<std::string>{"--version"});
  falso.responder("", "1", "cannot open display");
  EXPECT_FALSE(executor.Disponivel());
}

// The argument list is fixed whatever the outcome. Exactly one trailing newline is removed and
// spaces are kept, so "\n" is an empty typed secret. Exits 1 and 5 are Cancelado. A display error,
// 255 or a signal are Indisponivel, and a killed child's output is discarded.
TEST(ExecutorZenity, PedirSegredo) {
  struct Caso {
    const char* nome;
    std::string saida, codigo, erros;
    RespostaSegredo::Estado estado;
    std::string valor;
  };
  using E = RespostaSegredo::Estado;
  const Caso casos[] = {
      {"digitado", "12 34\n", "0", "", E::Digitado, "12 34"},
      {"so uma quebra de linha sai", "  pin \n\n", "0", "", E::Digitado, "  pin \n"},
      {"sem quebra de linha", "4321", "0", "", E::Digitado, "4321"},
      {"vazio", "\n", "0", "", E::Digitado, ""},
      {"cancelou", "", "1", "", E::Cancelado, ""},
      {"tempo esgotado", "", "5", "", E::Cancelado, ""},
      {"sem tela", "", "1", "cannot open display: ", E::Indisponivel, ""},
      {"falhou", "", "255", "", E::Indisponivel, ""},
      {"morto", "1234\n", "sinal", "", E::Indisponivel, ""},
  };
  ExecutorFalso falso;
  ExecutorZenity executor(falso.programa());
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    falso.responder(c.saida, c.codigo, c.erros);
    auto r = executor.PedirSegredo(kTitulo, kTexto);
    EXPECT_EQ(r.estado, c.estado);
    EXPECT_EQ(std::string(r.valor.dados(), r.valor.tamanho()), c.valor);
    const std::vector<std::string> args = {"--entry", "--hide-text", "--title=" + kTitulo, "--text=" + kTexto,
                                           "--no-markup", "--ok-label=OK", "--cancel-label=Cancelar",
                                           "--timeout=300"};
    EXPECT_EQ(falso.argumentos(), args);
  }
}

// 5000 digits exceed the executor's size limit: the result is Cancelado with an empty value, never
// a shortened secret.
TEST(ExecutorZenity, SegredoLongoDemaisNaoEUsado) {
  ExecutorFalso falso;
  falso.responder(std::string(5000, '7') + "\n", "0");
  auto r = ExecutorZenity(falso.programa()).PedirSegredo("t", "x");
  EXPECT_EQ(r.estado, RespostaSegredo::Estado::Cancelado);
  EXPECT_TRUE(r.valor.vazio());
}

}  // namespace
