#pragma once
/// UTF-8 ⇄ UTF-16 for the Windows API (whose W functions take UTF-16). Windows build only.
#include <string>
#include <string_view>

namespace kov {

/// `s` as UTF-16; invalid UTF-8 bytes become U+FFFD.
std::wstring largo(std::string_view s);
/// `s` as UTF-8; unpaired surrogates become U+FFFD.
std::string estreito(std::wstring_view s);

}  // namespace kov
