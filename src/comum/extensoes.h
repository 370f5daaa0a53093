#pragma once
/// The KOV PDF browser extension as the browsers name it.
#include <array>
#include <string_view>

namespace kov {

/// IDs of the published KOV PDF extension: the extension origins that may call the host.
inline constexpr std::array<std::string_view, 3> extensoesKov = {
    "pjemcagbholkfindjcpgeoamblhkndfi", "gklaepdnjhbofcimkpdahgeljnbfocmi", "oidlfkbpcmgjaenhodlbkfpicgmjeahn"};

/// Whether `origem` is exactly "chrome-extension://" and one of extensoesKov.
constexpr bool origemDeExtensaoKov(std::string_view origem) {
  constexpr std::string_view esquema = "chrome-extension://";
  if (!origem.starts_with(esquema)) return false;
  origem.remove_prefix(esquema.size());
  for (std::string_view id : extensoesKov) {
    if (origem == id) return true;
  }
  return false;
}

}  // namespace kov
