// The user's profile folder on Windows, from the shell (not USERPROFILE, which whoever
// started us may have set to anything).
#include <windows.h>
#include <shlobj.h>

#include "comum/pasta_pessoal.h"
#include "comum/utf16.h"

namespace kov {

std::string pastaPessoal() {
  PWSTR caminho = nullptr;
  std::string r;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &caminho)) && caminho != nullptr) {
    r = estreito(caminho);
  }
  ::CoTaskMemFree(caminho);
  return r;
}

}  // namespace kov
