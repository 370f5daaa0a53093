#include "comum/texto.h"

#include "comum/utf8.h"

namespace kov {
namespace {

bool ehControle(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Unicode White_Space outside the control range. The two separators are among them:
// dialog toolkits break lines there, so left in place they would draw lines of their own.
bool ehEspaco(char32_t cp) {
  switch (cp) {
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string textoSeguro(std::string_view s, std::size_t limite) {
  // A run of white space is held back until the next visible character, so it comes out
  // as one space between words and never at either end; padding then cannot push words
  // to the start of a wrapped line, nor spend the byte limit.
  std::string saida;
  bool espacoPendente = false;
  auto cortar = [&] {
    if (saida.size() < limite) return false;
    utf8::codificar(U'\u2026', saida);
    return true;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, n] = utf8::decodificar(s, i);
    i += n == 0 ? 1 : n;
    if (ehControle(cp) || ehEspaco(cp)) {
      espacoPendente = !saida.empty();
      continue;
    }
    if (espacoPendente) {
      espacoPendente = false;
      saida.push_back(' ');
      if (cortar()) return saida;
    }
    utf8::codificar(cp, saida);
    if (cortar()) return saida;
  }
  if (saida.empty()) return "(sem nome)";
  return saida;
}

}  // namespace kov
