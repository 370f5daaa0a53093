/*
 * Encodes bytes as standard padded base64 and decodes it back. Encoding fills a string presized to
 * four characters per started group of three bytes. Decoding looks up characters in a table built
 * at compile time from the alphabet. It takes four characters at a time where it can, otherwise it
 * walks one at a time, skipping line breaks and checking padding. It reports the offset of the
 * first bad byte.
 */
#include "comum/b64.h"

#include <array>
#include <cstdint>

namespace kov {
namespace {

constexpr char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks a byte outside the alphabet. At 0xFF it has the top two bits set, which no sextet (0 to
// 63) does.
constexpr std::uint8_t kFora = 0xFF;

constexpr std::array<std::uint8_t, 256> tabelaInversa() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kFora;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlfabeto[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kInversa = tabelaInversa();

Erro ilegal(std::size_t pos) {
  return novoErro("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

std::string b64(BytesVista dados) {
  std::string saida;
  // Rounds up to whole groups: 5 bytes give (5+2)/3 = 2 groups, which is 8 characters.
  saida.resize((dados.size() + 2) / 3 * 4);
  char* o = saida.data();
  std::size_t i = 0;
  const std::size_t n = dados.size();
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{dados[i]} << 16) | (std::uint32_t{dados[i + 1]} << 8) | dados[i + 2];
    *o++ = kAlfabeto[(v >> 18) & 0x3F];
    *o++ = kAlfabeto[(v >> 12) & 0x3F];
    *o++ = kAlfabeto[(v >> 6) & 0x3F];
    *o++ = kAlfabeto[v & 0x3F];
  }
  // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
  // and "=".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{dados[i]} << 16;
    *o++ = kAlfabeto[(v >> 18) & 0x3F];
    *o++ = kAlfabeto[(v >> 12) & 0x3F];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{dados[i]} << 16) | (std::uint32_t{dados[i + 1]} << 8);
    *o++ = kAlfabeto[(v >> 18) & 0x3F];
    *o++ = kAlfabeto[(v >> 12) & 0x3F];
    *o++ = kAlfabeto[(v >> 6) & 0x3F];
    *o++ = '=';
  }
  return saida;
}

Resultado<Bytes> b64Decodificar(std::string_view texto) {
  Bytes saida;
  saida.reserve(texto.size() / 4 * 3);
  const auto* s = reinterpret_cast<const unsigned char*>(texto.data());
  const std::size_t n = texto.size();

  std::uint32_t acumulado = 0;  // sextets of the current group of four
  int noGrupo = 0;              // characters of the current group seen, padding included
  int preenchimento = 0;        // '=' seen in the current group
  bool terminado = false;       // a padded group closed the data
  std::size_t i = 0;

  while (i < n) {
    // Fast path: four alphabet characters in a row form one whole group.
    if (noGrupo == 0 && !terminado && i + 4 <= n) {
      const std::uint8_t a = kInversa[s[i]], b = kInversa[s[i + 1]], c = kInversa[s[i + 2]],
                         d = kInversa[s[i + 3]];
      if (((a | b | c | d) & 0xC0) == 0) {  // kFora has the high bits set
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        saida.push_back(static_cast<std::uint8_t>(v >> 16));
        saida.push_back(static_cast<std::uint8_t>(v >> 8));
        saida.push_back(static_cast<std::uint8_t>(v));
        i += 4;
        continue;
      }
    }
    const unsigned char c = s[i];
    // Line breaks are skipped anywhere, even in the middle of a group or after the padded end.
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (terminado) return std::unexpected(ilegal(i));
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (noGrupo < 2) return std::unexpected(ilegal(i));
      ++preenchimento;
      ++noGrupo;
      acumulado <<= 6;
    } else {
      const std::uint8_t v = kInversa[c];
      // A letter after '=' in the same group is rejected, so "QQ=A" fails.
      if (v == kFora || preenchimento > 0) return std::unexpected(ilegal(i));
      acumulado = (acumulado << 6) | v;
      ++noGrupo;
    }
    ++i;
    if (noGrupo == 4) {
      // Each '=' drops one output byte: "QQ==" gives one byte, "QUI=" gives two.
      const int bytes = 3 - preenchimento;
      // Shifts of 16, 8 and 0 take the bytes from high to low. Padding shifted in zero sextets, so
      // each byte sits where it would in a full group.
      for (int k = 0; k < bytes; ++k) saida.push_back(static_cast<std::uint8_t>(acumulado >> (16 - 8 * k)));
      // After a padded group, only CR and LF may follow; any other character is then rejected.
      if (preenchimento > 0) terminado = true;
      acumulado = 0;
      noGrupo = 0;
      preenchimento = 0;
    }
  }
  // A trailing partial group, such as three characters with no padding, fails with the input
  // length as the position.
  if (noGrupo != 0) return std::unexpected(ilegal(n));
  return saida;
}

}  // namespace kov
