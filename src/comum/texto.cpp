#include "comum/texto.h"

#include "comum/utf8.h"

namespace kov {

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
    // Controls and white space alike, the line and paragraph separators among them:
    // dialog toolkits break lines there, so left in place they would draw lines of their own.
    if (utf8::controle(cp) || utf8::espaco(cp)) {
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
