/*
 * Converts between UTF-8 and UTF-16 through the Windows code-page calls, each in two passes: the
 * first measures the output, the second fills a buffer of exactly that size.
 */
#include <windows.h>

#include <climits>

#include "comum/utf16.h"

namespace kov {

std::wstring largo(std::string_view s) {
  // Empty input, or input too long for the API's int length, yields an empty result.
  if (s.empty() || s.size() > INT_MAX) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  // A zero or negative size means the conversion failed, so empty is returned.
  if (n <= 0) return {};
  std::wstring r(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), r.data(), n);
  return r;
}

std::string estreito(std::wstring_view s) {
  if (s.empty() || s.size() > INT_MAX) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string r(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), r.data(), n, nullptr, nullptr);
  return r;
}

}  // namespace kov
