#include "comum/pasta_pessoal.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kov {

std::string pastaPessoal() {
  // A relative HOME would make every path depend on the working folder of whoever
  // started us; the password database answers instead, as it does with no HOME at all.
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  long tamanho = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(tamanho > 0 ? static_cast<std::size_t>(tamanho) : 16384);
  passwd entrada{};
  passwd* achada = nullptr;
  if (::getpwuid_r(::getuid(), &entrada, buffer.data(), buffer.size(), &achada) == 0 && achada != nullptr &&
      achada->pw_dir != nullptr) {
    return achada->pw_dir;
  }
  return {};
}

}  // namespace kov
