/*
 * Tests the host's command-line entry. lerJanela parses a window number, janelaDosArgumentos picks
 * it from the arguments, and executar dispatches on the first argument. executar runs against an
 * Ambiente whose hooks are lambdas recording into a Registro, with an in-memory input holding one
 * ping frame. A run counts as serving when exactly one store was made, the end-of-input hook ran
 * once, and the output holds exactly the ping answer frame.
 */
#include "host/linha_comando.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apoio/nomes.h"
#include "apoio_host.h"
#include "host/fluxo.h"

namespace kov::host {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

// Prefixes 0x, 0o and 0b work in either case, and a leading 0 means octal. A single underscore may
// sit between digits or right after a prefix. Leading white space, Unicode included, is skipped,
// and parsing stops at the first character that cannot continue. A sign, no digits, a misplaced or
// doubled underscore, or a value above UINT64_MAX give 0, the same as a literal zero.
TEST(LerJanela, Tabela) {
  struct Caso {
    std::string texto;
    std::uint64_t valor;
  } casos[] = {
      {"123", 123},
      {"0x1F", 31},
      {"0X1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_10", 8},
      {" 42", 42},
      {"\n\t 42", 42},
      {"\u3000\u00a042", 42},  // Unicode white space is skipped too
      {"123abc", 123},
      {"42 7", 42},
      {"0", 0},
      {"08", 0},  // octal: the 8 cannot continue, leaving the literal 0
      {"18446744073709551615", UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"+5", 0},
      {"-5", 0},
      {"", 0},
      {"   ", 0},
      {"abc", 0},
      {"18446744073709551616", 0},
      {"0x10000000000000000", 0},
      {"99999999999999999999999", 0},
      {"0x", 0},
      {"0b2", 0},
      {"0xg", 0},
      {"1__0", 0},
      {"1_", 0},
      {"_1", 0},
      {"0x__1", 0},
      {"\xff" "5", 0},
  };
  // The text is printed in quotes so white-space cases can be told apart on failure.
  for (const auto& c : casos) EXPECT_EQ(lerJanela(c.texto), c.valor) << '"' << c.texto << '"';
}

// Only the exact lowercase "--parent-window=" prefix counts. The last match wins even when it
// parses to 0, as "x" does. A bare "--parent-window" without '=' and a leading space are ignored.
// No match gives 0.
TEST(JanelaDosArgumentos, AUltimaVence) {
  struct Caso {
    std::vector<std::string> args;
    std::uint64_t valor;
  } casos[] = {
      {{}, 0},
      {{"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi/"}, 0},
      {{"--parent-window=5"}, 5},
      {{"chrome-extension://x/", "--parent-window=0x10"}, 16},
      {{"--parent-window=5", "--parent-window=x"}, 0},
      {{"--parent-window=5", "outro", "--parent-window=7"}, 7},
      {{"--parent-window=5", "--parent-window"}, 5},
      {{"--parent-window="}, 0},
      {{"--PARENT-WINDOW=5"}, 0},
      {{" --parent-window=5"}, 0},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(janelaDosArgumentos(c.args), c.valor) << testing::PrintToString(c.args);
  }
}

// Entry with every seam faked and recorded.
struct Registro {
  // optional tells "never called" apart from "called with no arguments".
  std::optional<std::vector<std::string>> instalarCom;
  int desinstalacoes = 0;
  std::vector<std::pair<std::string, std::string>> avisos;
  std::string saida, erro;
  int lojas = 0;
  int fins = 0;  // host mode told the input ended
};

struct CasoPapel {
  const char* nome;
  std::vector<std::string> args;
  std::string falhaInstalar;     // non-empty: instalar fails with this text
  std::string falhaDesinstalar;  // non-empty: desinstalar fails with this text
  // Expected return value of executar.
  int status;
  std::string saida;
  std::string erro;
  std::vector<std::string> avisos;  // texts of the notices shown, in order
  bool instalou;
  bool desinstalou;
  bool serviu;  // host mode ran (the store was made and the ping answered)
  bool terminal = false;  // standard input is a terminal
};

// The failure notice adds the installer's error after a blank line; the stderr form keeps it on
// one line.
const std::string avisoSucesso = "KOV Assinador instalado.\n\nFeche e abra o navegador para começar a usar.";
const std::string avisoFalha = "Não foi possível instalar o KOV Assinador:\n\nsem permissão em /x";
// The same failure on standard error, for a terminal without a display.
const std::string erroFalha = "Não foi possível instalar o KOV Assinador: sem permissão em /x\n";

class Papeis : public testing::TestWithParam<CasoPapel> {};

TEST_P(Papeis, StatusEEfeitos) {
  const CasoPapel& c = GetParam();
  Registro reg;
  // Only host mode reads this ping frame; other roles leave it unread.
  EntradaMemoria in(teste::quadro(teste::pedidoPing));
  SaidaMemoria out;
  Ambiente amb;
  amb.instalar = [&](const std::vector<std::string>& a) -> Resultado<void> {
    reg.instalarCom = a;
    if (!c.falhaInstalar.empty()) return falha(c.falhaInstalar);
    return {};
  };
  amb.desinstalar = [&]() -> Resultado<void> {
    ++reg.desinstalacoes;
    if (!c.falhaDesinstalar.empty()) return falha(c.falhaDesinstalar);
    return {};
  };
  amb.avisar = [&](const std::string& t, const std::string& x) { reg.avisos.emplace_back(t, x); };
  amb.escreverSaida = [&](std::string_view t) { reg.saida += t; };
  amb.escreverErro = [&](std::string_view t) { reg.erro += t; };
  amb.novaLoja = [&] {
    ++reg.lojas;
    return std::make_unique<teste::LojaContadora>();
  };
  amb.entrada = &in;
  amb.saida = &out;
  // Any case that calls encerrar fails.
  amb.encerrar = [] { FAIL() << "não deve encerrar"; };
  amb.entradaTerminal = [&] { return c.terminal; };
  amb.fimDaEntrada = [&] { ++reg.fins; };

  EXPECT_EQ(executar(c.args, amb), c.status);
  EXPECT_EQ(reg.saida, c.saida);
  EXPECT_EQ(reg.erro, c.erro);
  std::vector<std::string> textos;
  // Every notice must carry the same title; only the texts are compared, in order.
  for (const auto& [titulo, texto] : reg.avisos) {
    EXPECT_EQ(titulo, "KOV Assinador");
    textos.push_back(texto);
  }
  EXPECT_EQ(textos, c.avisos);
  EXPECT_EQ(reg.instalarCom.has_value(), c.instalou);
  if (c.instalou) {
    // instalar receives every argument after the command word.
    EXPECT_EQ(*reg.instalarCom, std::vector<std::string>(c.args.begin() + 1, c.args.end()));
  }
  EXPECT_EQ(reg.desinstalacoes, c.desinstalou ? 1 : 0);
  EXPECT_EQ(reg.lojas, c.serviu ? 1 : 0);
  EXPECT_EQ(reg.fins, c.serviu ? 1 : 0);
  // Output stays empty unless host mode served the ping.
  EXPECT_EQ(out.dados(), c.serviu ? teste::quadro(teste::respostaPing) : "");
}

// "versao" and "--version" must match exactly; other case or a trailing space fall through to host
// mode, and extra arguments are ignored. A command counts only as the first argument.
// "--silencioso" must be exact but may sit anywhere, and a failure still shows a notice then
// unless "--sem-janela" is given. Failures give status 1 with the text on stderr. Help, or a
// terminal without a command, prints the usage with status 2.
INSTANTIATE_TEST_SUITE_P(
    Tabela, Papeis,
    testing::Values(
        CasoPapel{"Versao", {"versao"}, "", "", 0, "1.4.1\n", "", {}, false, false, false},
        CasoPapel{"VersaoTracos", {"--version"}, "", "", 0, "1.4.1\n", "", {}, false, false, false},
        CasoPapel{"VersaoComExtra", {"versao", "extra"}, "", "", 0, "1.4.1\n", "", {}, false, false, false},
        CasoPapel{"VersaoMaiuscula", {"VERSAO"}, "", "", 0, "", "", {}, false, false, true},
        CasoPapel{"VersaoInicialMaiuscula", {"Versao"}, "", "", 0, "", "", {}, false, false, true},
        CasoPapel{"VersaoComEspaco", {"versao "}, "", "", 0, "", "", {}, false, false, true},
        CasoPapel{"Instalar", {"instalar"}, "", "", 0, "", "", {avisoSucesso}, true, false, false},
        CasoPapel{"InstalarSilencioso", {"instalar", "--sem-extensao", "--silencioso"}, "", "", 0, "", "", {},
                  true, false, false},
        CasoPapel{"SilenciosoEmQualquerPosicao", {"instalar", "--silencioso", "--extensao", "abc"}, "", "", 0, "",
                  "", {}, true, false, false},
        CasoPapel{"SilenciosoSoExato", {"instalar", "--SILENCIOSO", "--silencioso=1"}, "", "", 0, "", "",
                  {avisoSucesso}, true, false, false},
        CasoPapel{"InstalarFalhou", {"instalar"}, "sem permissão em /x", "", 1, "", erroFalha, {avisoFalha}, true,
                  false, false},
        CasoPapel{"FalhaAvisaMesmoSilencioso", {"instalar", "--silencioso"}, "sem permissão em /x", "", 1, "",
                  erroFalha, {avisoFalha}, true, false, false},
        // An installer's silent run: no notice, not even of a failure, which still reaches stderr.
        CasoPapel{"SemJanela", {"instalar", "--sem-janela"}, "", "", 0, "", "", {}, true, false, false},
        CasoPapel{"FalhaSemJanela", {"instalar", "--sem-janela"}, "sem permissão em /x", "", 1, "", erroFalha, {},
                  true, false, false},
        CasoPapel{"Desinstalar", {"desinstalar"}, "", "", 0, "", "", {}, false, true, false},
        CasoPapel{"DesinstalarComExtra", {"desinstalar", "extra"}, "", "", 0, "", "", {}, false, true, false},
        CasoPapel{"DesinstalarFalhou", {"desinstalar"}, "", "pasta ocupada", 1, "", "pasta ocupada\n", {}, false,
                  true, false},
        CasoPapel{"SemArgumentos", {}, "", "", 0, "", "", {}, false, false, true},
        CasoPapel{"OrigemDaExtensao", {"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi/"}, "", "", 0, "", "",
                  {}, false, false, true},
        CasoPapel{"JanelaPrimeiro", {"--parent-window=5", "versao"}, "", "", 0, "", "", {}, false, false, true},
        CasoPapel{"ComandoNoSegundoArgumento", {"x", "instalar"}, "", "", 0, "", "", {}, false, false, true},
        // A person at a terminal gets the usage instead of a host waiting for frames.
        CasoPapel{"Ajuda", {"--help"}, "", "", 2, "", std::string(textoUso), {}, false, false, false},
        CasoPapel{"AjudaCurta", {"-h", "versao"}, "", "", 2, "", std::string(textoUso), {}, false, false, false},
        CasoPapel{"AjudaNoTerminal", {"--help"}, "", "", 2, "", std::string(textoUso), {}, false, false, false, true},
        CasoPapel{"TerminalSemArgumentos", {}, "", "", 2, "", std::string(textoUso), {}, false, false, false, true},
        CasoPapel{"TerminalComOrigem", {"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi/"}, "", "", 2, "",
                  std::string(textoUso), {}, false, false, false, true},
        CasoPapel{"TerminalVersao", {"versao"}, "", "", 0, "1.4.1\n", "", {}, false, false, false, true},
        CasoPapel{"TerminalDesinstalar", {"desinstalar"}, "", "", 0, "", "", {}, false, true, false, true},
        CasoPapel{"AjudaSoComoComando", {"x", "--help"}, "", "", 0, "", "", {}, false, false, true},
        // The socket service's first step is the entry program's: the full host never serves it.
        CasoPapel{"RetransmitidoSoNaEntrada", {"--retransmitido"}, "", "", 2, "", std::string(textoUso), {}, false,
                  false, false}),
    NomeDoCaso());

}  // namespace
}  // namespace kov::host
