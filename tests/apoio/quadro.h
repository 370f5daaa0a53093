#pragma once
/// The native-messaging frame: a 4-byte little-endian length, then the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kov::teste {

/// Just a header announcing `n` bytes.
inline std::string cabecalho(std::uint32_t n) {
  std::string c(4, '\0');
  for (int i = 0; i < 4; ++i) c[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return c;
}

/// Frame of `corpo`.
inline std::string quadro(std::string_view corpo) {
  return cabecalho(static_cast<std::uint32_t>(corpo.size())) + std::string(corpo);
}

/// The length a header at the start of `dados` announces; nothing when fewer than 4 bytes.
inline std::optional<std::uint32_t> tamanhoAnunciado(std::string_view dados) {
  if (dados.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(dados[static_cast<std::size_t>(i)]);
  return n;
}

}  // namespace kov::teste
