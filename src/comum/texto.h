#pragma once
/// Cleaning of outside text (from a page, a certificate, a token, a download) before it
/// is drawn in a dialog.
#include <cstddef>
#include <string>
#include <string_view>

namespace kov {

/// Display-safe, byte-limited text for one line of a dialog: control characters and the
/// line/paragraph separators become spaces, every run of white space becomes one space,
/// nothing is left at either end, and past `limite` bytes the text is cut with "…".
/// Empty results read "(sem nome)".
std::string textoSeguro(std::string_view s, std::size_t limite);

}  // namespace kov
