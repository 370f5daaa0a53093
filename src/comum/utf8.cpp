#include "comum/utf8.h"

#include <utf8proc.h>

namespace kov::utf8 {
namespace {

constexpr std::pair<char32_t, std::size_t> kInvalido{U'\uFFFD', 1};

inline bool continuacao(unsigned char b) { return (b & 0xC0) == 0x80; }

/// Unicode simple case folding of one code point. Upper-casing then lower-casing joins
/// every case pair into one class; the few code points whose simple folding differs from
/// that round trip are listed first.
char32_t dobrar(char32_t c) {
  if (c > 0x10FFFF) return c;
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  switch (c) {
    case 0x0130:  // dotted capital I folds only in Turkic or full folding
    case 0x0131:  // dotless small i has no simple folding
      return c;
    case 0x1FD3:
      return 0x0390;
    case 0x1FE3:
      return 0x03B0;
    case 0xFB05:
      return 0xFB06;
    default:
      break;
  }
  auto u = utf8proc_toupper(static_cast<utf8proc_int32_t>(c));
  return static_cast<char32_t>(utf8proc_tolower(u));
}

}  // namespace

std::pair<char32_t, std::size_t> decodificar(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if (i >= n) return kInvalido;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2) return kInvalido;  // stray continuation byte, or overlong 2-byte form
  if (b0 < 0xE0) {
    if (i + 1 >= n) return kInvalido;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (!continuacao(b1)) return kInvalido;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F)), 2};
  }
  if (b0 < 0xF0) {
    if (i + 2 >= n) return kInvalido;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
    if (b1 < lo || b1 > hi || !continuacao(b2)) return kInvalido;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F)), 3};
  }
  if (b0 < 0xF5) {
    if (i + 3 >= n) return kInvalido;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    const auto b3 = static_cast<unsigned char>(s[i + 3]);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would pass U+10FFFF
    if (b1 < lo || b1 > hi || !continuacao(b2) || !continuacao(b3)) return kInvalido;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) |
                                  (b3 & 0x3F)),
            4};
  }
  return kInvalido;
}

bool valido(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = decodificar(s, i);
    if (c == 0xFFFD && n == 1) return false;  // an encoded U+FFFD takes three bytes
    i += n;
  }
  return true;
}

void codificar(char32_t cp, std::string& saida) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    saida.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    saida.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    saida.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    saida.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    saida.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    saida.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    saida.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    saida.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    saida.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    saida.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string minusculas(std::string_view s) {
  std::string saida;
  saida.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      saida.push_back(static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b));
      ++i;
      continue;
    }
    auto [cp, n] = decodificar(s, i);
    codificar(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))), saida);
    i += n;
  }
  return saida;
}

bool iguaisSemCaixa(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && dobrar(ca) != dobrar(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    auto [pa, na] = decodificar(a, i);
    auto [pb, nb] = decodificar(b, j);
    // An invalid byte matches only the same invalid byte.
    if (na == 1 && pa == 0xFFFD) pa = 0x110000 + ca;
    if (nb == 1 && pb == 0xFFFD) pb = 0x110000 + cb;
    if (pa != pb && dobrar(pa) != dobrar(pb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace kov::utf8
