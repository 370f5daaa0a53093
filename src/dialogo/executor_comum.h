#pragma once
/// Small helpers shared by the dialog runners.
#include <string>
#include <string_view>

#include "comum/utf8.h"

namespace kov::executor {

/// Unicode white space (the characters a runner may pad its answer with).
inline bool espaco(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

/// `s` without white space at either end.
inline std::string aparar(std::string_view s) {
  std::size_t inicio = std::string_view::npos, fim = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = utf8::decodificar(s, i);
    if (!espaco(cp)) {
      if (inicio == std::string_view::npos) inicio = i;
      fim = i + n;
    }
    i += n;
  }
  if (inicio == std::string_view::npos) return {};
  return std::string(s.substr(inicio, fim - inicio));
}

/// Seconds after which every dialog closes itself unanswered.
inline constexpr int segundosLimite = 300;

}  // namespace kov::executor
