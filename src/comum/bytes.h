/*
 * Byte-string aliases plus two casts that reinterpret text as bytes and back without copying, so
 * each result borrows its argument's storage and must not outlive it.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov {
/// A byte string (DER, digests, signatures).
using Bytes = std::vector<std::uint8_t>;
using BytesVista = std::span<const std::uint8_t>;

inline BytesVista vista(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view comoTexto(BytesVista b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace kov
