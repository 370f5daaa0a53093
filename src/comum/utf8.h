#pragma once
/// UTF-8 helpers shared by the JSON writer, prompts, listing and registration.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kov::utf8 {

/// Decodes the code point that starts at s[i]: {code point, bytes used}. A byte that does
/// not begin a valid sequence (truncated, overlong, surrogate, > U+10FFFF) gives
/// {U+FFFD, 1}.
std::pair<char32_t, std::size_t> decodificar(std::string_view s, std::size_t i);
/// True when every byte of `s` belongs to a valid UTF-8 sequence.
bool valido(std::string_view s);
/// Appends the UTF-8 encoding of `cp`.
void codificar(char32_t cp, std::string& saida);
/// Unicode simple lower-case mapping of each code point (invalid bytes become U+FFFD).
std::string minusculas(std::string_view s);
/// Equality under Unicode simple case folding.
bool iguaisSemCaixa(std::string_view a, std::string_view b);

}  // namespace kov::utf8
