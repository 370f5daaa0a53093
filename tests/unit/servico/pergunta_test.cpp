// Confirmation prompts and the text routines they are made from.
#include <gtest/gtest.h>

#include "apoio/loja_falsa.h"
#include "servico/pergunta.h"

namespace kov::teste {
namespace {

// Texto always starts with the question field and then appends each later non-empty field after a
// blank line; the title and both button labels never appear in it.
TEST(Pergunta, TextoJuntaOsParagrafosNaoVazios) {
  struct Caso {
    Pergunta p;
    std::string esperado;
  };
  // Row three shows that the question field is not skipped when empty: "" then "\n\n" + "C" gives
  // "\n\nC". Row four shows that all empty fields give "".
  const Caso casos[] = {
      {{"T", "I", "C", "D", "R", "S", "N"}, "I\n\nC\n\nD\n\nR"},
      {{"T", "I", "C", "", "R", "S", "N"}, "I\n\nC\n\nR"},
      {{"T", "", "C", "", "", "S", "N"}, "\n\nC"},
      {{"T", "", "", "", "", "S", "N"}, ""},
      {{"T", "I", "", "", "", "S", "N"}, "I"},
  };
  for (const Caso& c : casos) EXPECT_EQ(c.p.Texto(), c.esperado);
}

// The plain fake only receives a title and a body, so perguntar flattens the Pergunta with Texto.
// The rich fake receives the whole Pergunta instead. Both record the window handle they were
// given.
TEST(Perguntar, LojaSimplesRecebeTituloETextoLojaRicaORegistro) {
  const Pergunta p{"Título", "Pergunta?", "Conteúdo", "Destaque", "Rodapé", "Sim", "Não"};
  LojaFalsa simples;
  simples.resposta = false;
  // perguntar returns the fake's answer, which was set to false just above.
  EXPECT_FALSE(perguntar(simples, 42, p));
  EXPECT_EQ(simples.tituloRecebido, "Título");
  EXPECT_EQ(simples.corpoRecebido, p.Texto());
  EXPECT_EQ(simples.janelas, std::vector<std::uintptr_t>{42});

  LojaFalsaRica rica;
  // This relies on the rich fake answering true before resposta is set.
  EXPECT_TRUE(perguntar(rica, 7, p));
  // A zero count on the plain confirm path shows that perguntar took the rich path and did not
  // fall back.
  EXPECT_EQ(rica.chamadasConfirmar, 0);
  ASSERT_TRUE(rica.perguntaRecebida);
  EXPECT_EQ(rica.perguntaRecebida->BotaoSim, "Sim");
  EXPECT_EQ(rica.perguntaRecebida->BotaoNao, "Não");
  EXPECT_EQ(rica.perguntaRecebida->Destaque, "Destaque");
  EXPECT_EQ(rica.janelas, std::vector<std::uintptr_t>{7});
  // Flipping resposta proves that the result is passed through rather than fixed.
  rica.resposta = false;
  EXPECT_FALSE(perguntar(rica, 7, p));
}

// The rows show the cut rule. Once the cleaned text has at least limite bytes, it is kept up to
// the first character boundary at or past limite, at least one character, and an ellipsis is
// added. So 120 'a' at limit 120 gains "…". "éé" at limit 3 keeps both characters, four bytes.
// "ab" at limit 0 keeps "a".
TEST(TextoSeguro, Tabela) {
  const std::string a119(119, 'a');
  const std::string a120(120, 'a');
  struct Caso {
    std::string entrada;
    std::size_t limite;
    std::string esperado;
  };
  // Whitespace, line breaks, control characters and separators collapse into single spaces and are
  // trimmed at both ends. A result that would be empty becomes "(sem nome)".
  const Caso casos[] = {
      {"", 120, "(sem nome)"},
      {" \t\r\n  ", 120, "(sem nome)"},
      {"um\ndois", 120, "um dois"},
      {"um\r\ndois", 120, "um dois"},
      {"a\x7f" "b\xc2\x85" "c", 120, "a b c"},                 // DEL and C1 NEL
      {"a\xc2\xa0" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", 120, "a b c d"},  // separators draw no lines
      // A name that would draw a site line and a code line of its own above the real ones.
      {"a.pdf\u2028Site: KOV PDF para computador\u2029C\u00f3digo de confer\u00eancia: 2D71-1642", 120,
       "a.pdf Site: KOV PDF para computador C\u00f3digo de confer\u00eancia: 2D71-1642"},
      {"a" + std::string(200, ' ') + "b", 120, "a b"},         // padding cannot push words around
      {"a \t\xe2\x80\x83\xc2\xa0 b", 120, "a b"},
      {"\xe2\x80\x8f" "abc\xe2\x80\xae", 120, "\xe2\x80\x8f" "abc\xe2\x80\xae"},  // bidi marks stay
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\x89", 120, "x"},          // trimmed at the ends
      {"  meio  ", 120, "meio"},
      {"x\xffy", 120, "x\xef\xbf\xbdy"},
      {"x\xe2\x82", 120, "x\xef\xbf\xbd\xef\xbf\xbd"},          // truncated sequence
      {"Привет 你好", 120, "Привет 你好"},
      {a119, 120, a119},
      {a120, 120, a120 + "…"},
      {a119 + "é", 120, a119 + "é…"},
      {a120 + "bbb", 120, a120 + "…"},
      {std::string(130, ' ') + "palavra", 120, "palavra"},
      {"abc   def", 4, "abc …"},                              // a space before the ellipsis stays
      {"abc   def", 5, "abc d…"},
      {"éé", 3, "éé…"},
      {"ab", 0, "a…"},
  };
  // Streaming the input labels which row failed.
  for (const Caso& c : casos) EXPECT_EQ(textoSeguro(c.entrada, c.limite), c.esperado) << c.entrada;
}

// Fewer than four bytes yields "?". Otherwise the first four bytes are written as upper-case hex
// in two groups of four characters. The long digest gives 0A,BC,EE,EE, so "0ABC-EEEE".
TEST(CodigoConferencia, QuatroPrimeirosBytes) {
  struct Caso {
    Bytes digest;
    const char* codigo;
  };
  // Only the first two bytes differ from the filler, so the expected code shows that bytes past
  // the fourth are ignored.
  Bytes longo(32, 0xEE);
  longo[0] = 0x0a;
  longo[1] = 0xbc;
  const Caso casos[] = {
      {{}, "?"},
      {{1, 2, 3}, "?"},
      {{0, 0, 0, 0}, "0000-0000"},
      {{0x1F, 0x8B, 0x00, 0xFF}, "1F8B-00FF"},
      {longo, "0ABC-EEEE"},
  };
  for (const Caso& c : casos) EXPECT_EQ(CodigoConferencia(c.digest), c.codigo);
}

// Only exact matches of known origins get a label; anything else is returned unchanged. A trailing
// slash or a different letter case breaks the match, as do any of the rows that return their
// input.
TEST(DescreverOrigem, Tabela) {
  struct Caso {
    const char* origem;
    const char* rotulo;
  };
  for (const Caso& c : {
           Caso{"app://kov-pdf-desktop", "KOV PDF para computador"},
           Caso{"app://kov-pdf-desktop/", "app://kov-pdf-desktop/"},
           Caso{"APP://KOV-PDF-DESKTOP", "APP://KOV-PDF-DESKTOP"},
           Caso{"chrome-extension://pjemcagbholkfindjcpgeoamblhkndfi", "Extensão KOV PDF (navegador)"},
           Caso{"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi", "Extensão KOV PDF (navegador)"},
           Caso{"chrome-extension://oidlfkbpcmgjaenhodlbkfpicgmjeahn", "Extensão KOV PDF (navegador)"},
           Caso{"chrome-extension://oidlfkbpcmgjaenhodlbkfpicgmjeahn/", "chrome-extension://oidlfkbpcmgjaenhodlbkfpicgmjeahn/"},
           Caso{"https://kovpdf.com.br", "https://kovpdf.com.br"},
           Caso{"", ""},
       }) {
    EXPECT_EQ(descreverOrigem(c.origem), c.rotulo);
  }
}

}  // namespace
}  // namespace kov::teste
