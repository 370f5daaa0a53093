/*
 * Tests the UTF-8 helpers through tables of bytes and expected results. decodificar reads one
 * sequence at an offset and returns the code point with the bytes it used; any malformed,
 * overlong, surrogate, out-of-range or cut sequence gives U+FFFD and a length of 1. codificar
 * appends one encoding, writing U+FFFD for values that cannot be encoded. minusculas and
 * iguaisSemCaixa use simple per-code-point case mapping, never the multi-character or context
 * rules.
 */
#include "comum/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "apoio/nomes.h"

namespace kov::utf8 {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

// Expected result of decoding the first sequence of entrada: the code point and how many bytes it
// used.
struct CasoDecodificar {
  const char* nome;
  std::string entrada;
  char32_t cp;
  std::size_t tamanho;
};

class Decodificar : public ::testing::TestWithParam<CasoDecodificar> {};

TEST_P(Decodificar, PrimeiroCodePoint) {
  const auto& c = GetParam();
  // Always decodes at offset 0, so each entry tests only its leading sequence.
  auto [cp, n] = decodificar(c.entrada, 0);
  EXPECT_EQ(cp, c.cp);
  EXPECT_EQ(n, c.tamanho);
}

// Every invalid entry expects length 1, so a caller that advances by the returned length retries
// at the next byte. FffdVerdadeiro shows that a real encoded U+FFFD uses 3 bytes, so the length is
// what tells it apart from an error.
INSTANTIATE_TEST_SUITE_P(
    Tabela, Decodificar,
    ::testing::Values(
        CasoDecodificar{"Ascii", "A", U'A', 1}, CasoDecodificar{"DoisBytes", "\xC3\xA9", U'\u00E9', 2},
        CasoDecodificar{"TresBytes", "\xE2\x82\xAC", U'\u20AC', 3},
        CasoDecodificar{"QuatroBytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
        CasoDecodificar{"MaiorValido", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
        CasoDecodificar{"FffdVerdadeiro", "\xEF\xBF\xBD", U'\uFFFD', 3},
        CasoDecodificar{"ContinuacaoSolta", "\x80", U'\uFFFD', 1},
        CasoDecodificar{"OverlongC0", "\xC0\xAF", U'\uFFFD', 1},
        CasoDecodificar{"OverlongC1", "\xC1\xBF", U'\uFFFD', 1},
        CasoDecodificar{"OverlongE0", "\xE0\x80\xAF", U'\uFFFD', 1},
        CasoDecodificar{"OverlongF0", "\xF0\x80\x80\xAF", U'\uFFFD', 1},
        CasoDecodificar{"SurrogateCodificado", "\xED\xA0\x80", U'\uFFFD', 1},
        CasoDecodificar{"AcimaDe10FFFF", "\xF4\x90\x80\x80", U'\uFFFD', 1},
        CasoDecodificar{"InicioF5", "\xF5\x80\x80\x80", U'\uFFFD', 1},
        CasoDecodificar{"ByteFF", "\xFF", U'\uFFFD', 1},
        CasoDecodificar{"CortadoDois", "\xC3", U'\uFFFD', 1},
        CasoDecodificar{"CortadoTres", "\xE2\x82", U'\uFFFD', 1},
        CasoDecodificar{"CortadoQuatro", "\xF0\x9F\x98", U'\uFFFD', 1},
        CasoDecodificar{"ContinuacaoErrada", "\xE2\x28\xA1", U'\uFFFD', 1}),
    NomeDoCaso());

// Offset 1 starts at the two-byte sequence after the ASCII byte.
TEST(Utf8, DecodificarNoMeioEForaDoTexto) {
  const std::string s = "a\xC3\xA9";
  EXPECT_EQ(decodificar(s, 1), (std::pair<char32_t, std::size_t>{U'\u00E9', 2}));
  // A cut sequence at the end of the text must not read past it.
  EXPECT_EQ(decodificar(std::string_view(s).substr(0, 2), 1), (std::pair<char32_t, std::size_t>{U'\uFFFD', 1}));
  // Offset 3 equals the size; only the length is checked, and it is 1, so a loop that advances by
  // it still reaches the end.
  EXPECT_EQ(decodificar(s, 3).second, 1u);
}

TEST(Utf8, CodificarIdaEVolta) {
  // Values on each side of every length change: 0x7F/0x80 for one and two bytes, 0x7FF/0x800 for
  // two and three, 0xFFFF/0x10000 for three and four, plus U+0000 and U+10FFFF.
  for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    codificar(cp, s);
    auto [lido, n] = decodificar(s, 0);
    EXPECT_EQ(lido, cp);
    // A length equal to s.size() shows that codificar wrote exactly one sequence.
    EXPECT_EQ(n, s.size());
  }
  // A surrogate and 0x110000 each append a 3-byte U+FFFD, so s ends up holding two of them.
  std::string s;
  codificar(0xD800, s);
  codificar(0x110000, s);
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, MinusculasSimples) {
  // Simple mapping per code point: no final-sigma rule, İ becomes plain i.
  EXPECT_EQ(minusculas("ÁÉ ΣΑΣ İ"), "áé σασ i");
  EXPECT_EQ(minusculas("AÇÃO Ação 123"), "ação ação 123");
  // The bad byte comes out as an encoded U+FFFD, and the letters after it are still lowered.
  EXPECT_EQ(minusculas("a\xFF" "B"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(minusculas(""), "");
}

TEST(Utf8, IguaisSemCaixa) {
  struct Caso {
    std::string a, b;
    bool iguais;
  } casos[] = {
      {"acao", "ACAO", true},
      {"acao", "AcAo", true},
      {"ação", "AÇÃO", true},
      {"acao", "ação", false},
      {"acao", "aca", false},
      {"", "", true},
      {"k", "\u212A", true},        // Kelvin sign
      {"s", "\u017F", true},        // long s
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"straße", "STRASSE", false},  // full folding would join these; simple does not
      {"ß", "\u1E9E", true},        // capital sharp s
      {"\u13A0", "\uAB70", true},   // Cherokee pair
      {"\u0390", "\u1FD3", true},   // same letter encoded twice by Unicode
      {"i", "İ", false},
      {"I", "ı", false},
      {"a\xFF", "A\xFF", true},
      {"a\xFF", "a\xFE", false},
      {"\xFF", "\xEF\xBF\xBD", false},
  };
  // Each pair is checked in both orders, so the result must not depend on which argument comes
  // first.
  for (const auto& c : casos) {
    EXPECT_EQ(iguaisSemCaixa(c.a, c.b), c.iguais) << c.a << " / " << c.b;
    EXPECT_EQ(iguaisSemCaixa(c.b, c.a), c.iguais) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kov::utf8
