/*
 * Checks the base64 encoder and its strict decoder: known vectors and every byte value must
 * survive a round trip, padding must be whole and come last, CR and LF are the only bytes skipped,
 * and a rejected input reports the offset of its first bad byte.
 */
#include "comum/b64.h"

#include <gtest/gtest.h>

#include <string>

namespace kov {
namespace {

// Turns decoded bytes back into a std::string so they compare directly with the case text,
// embedded NULs included.
std::string comoString(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(B64, IdaEVolta) {
  struct Caso {
    std::string dados, codificado;
  } casos[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xFF\xFE\xFB\xEF", 5), "AP/+++8="},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(b64(vista(c.dados)), c.codificado);
    auto d = b64Decodificar(c.codificado);
    ASSERT_TRUE(d.has_value()) << c.codificado;
    EXPECT_EQ(comoString(*d), c.dados);
  }
  // Every byte value, at every length modulo 3.
  std::string todos;
  for (int i = 0; i < 256; ++i) todos.push_back(static_cast<char>(i));
  // 254, 255 and 256 bytes leave remainders 2, 0 and 1 modulo 3, so the encodings end in one '=',
  // none and two '=' respectively, each over all byte values.
  for (std::size_t n : {254u, 255u, 256u}) {
    auto d = b64Decodificar(b64(vista(std::string_view(todos).substr(0, n))));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(comoString(*d), todos.substr(0, n));
  }
}

TEST(B64, DecodificadorEstrito) {
  struct Caso {
    const char* nome;
    std::string entrada;
    bool aceito;
    std::string dados;
  } casos[] = {
      {"sem preenchimento", "Zg", false, ""},
      {"preenchimento incompleto", "Zg=", false, ""},
      {"tres iguais", "Z===", false, ""},
      {"igual no inicio", "=Zg=", false, ""},
      {"igual no meio", "Zg==Zm8=", false, ""},
      {"igual no meio do grupo", "Z=g=", false, ""},
      {"dados depois do preenchimento", "Zm8=Zg", false, ""},
      {"url-safe menos", "-_8=", false, ""},
      {"url-safe sublinhado", "AP_+", false, ""},
      {"espaco", "Zm9v Yg==", false, ""},
      {"tabulacao", "Zm9v\tYg==", false, ""},
      {"byte alto", "Zm9v\xC3\xA9", false, ""},
      {"CR e LF no meio", "Zm\r\n9vYg\n==", true, "foob"},
      {"LF dentro do preenchimento", "Zg=\n=", true, "f"},
      {"CRLF no fim", "Zm9v\r\n", true, "foo"},
      {"so quebras", "\r\n\r\n", true, ""},
      {"bits sob o preenchimento", "QR==", true, "A"},
      {"bits sob um igual", "QUJ=", true, "AB"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto d = b64Decodificar(c.entrada);
    EXPECT_EQ(d.has_value(), c.aceito) << c.nome;
    // Output is compared only for accepted inputs; a rejection must instead carry the position
    // message checked below.
    if (d && c.aceito) {
      EXPECT_EQ(comoString(*d), c.dados) << c.nome;
    }
    if (!d) {
      EXPECT_NE(d.error()->Error().find("illegal base64 data at input byte"), std::string::npos) << c.nome;
    }
  }
}

TEST(B64, PosicaoDoErro) {
  // '-' is the fifth byte, index 4, just after the valid group Zm9v; the reported offset counts
  // input bytes from zero.
  auto d = b64Decodificar("Zm9v-m9v");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error()->Error(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace kov
