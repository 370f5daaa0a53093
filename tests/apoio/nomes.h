#pragma once
// Readable, stable names for table-driven tests. Every case struct has a `nome`; suites
// name their instances with NomeDoCaso and print a case as its name (PrintTo), so that
// test listings and failure reports show the case instead of a dump of its bytes.
#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace kov::teste {

/// `nome` as a piece of a test name: ASCII letters and digits, accented Portuguese letters
/// without their accent, and one "_" for every run of anything else.
inline std::string identificador(std::string_view nome) {
  // Latin-1 letters U+00C0..U+00FF (UTF-8 C3 80..C3 BF) without their accents; 0: a separator.
  static constexpr char kSemAcento[] =
      "AAAAAAACEEEEIIII"
      "DNOOOOO\0OUUUUY\0s"
      "aaaaaaaceeeeiiii"
      "dnooooo\0ouuuuy\0y";
  std::string r;
  bool separar = false;
  auto juntar = [&](char c) {
    if (separar && !r.empty()) r += '_';
    separar = false;
    r += c;
  };
  for (std::size_t i = 0; i < nome.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(nome[i]);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      juntar(static_cast<char>(c));
    } else if (c == 0xC3 && i + 1 < nome.size() && (static_cast<unsigned char>(nome[i + 1]) & 0xC0) == 0x80 &&
               kSemAcento[static_cast<unsigned char>(nome[i + 1]) - 0x80] != '\0') {
      juntar(kSemAcento[static_cast<unsigned char>(nome[i + 1]) - 0x80]);
      ++i;
    } else {
      separar = true;
    }
  }
  return r.empty() ? std::string("_") : r;
}

/// A case struct of a table: it has a `nome`.
template <class Caso>
concept CasoComNome = requires(const Caso& c) {
  { std::string_view(c.nome) };
};

/// Name generator for INSTANTIATE_TEST_SUITE_P: the case's `nome`.
struct NomeDoCaso {
  template <CasoComNome Caso>
  std::string operator()(const ::testing::TestParamInfo<Caso>& info) const {
    return identificador(info.param.nome);
  }
};

/// A case printed as its name. Found by argument-dependent lookup: a test file whose
/// cases live in another namespace brings it in with `using kov::teste::PrintTo;`.
template <CasoComNome Caso>
void PrintTo(const Caso& c, std::ostream* os) {
  *os << c.nome;
}

}  // namespace kov::teste
