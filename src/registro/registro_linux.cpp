#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "registro/registro.h"

namespace kov {

// Chromium-family browsers on Linux also read "<user data dir>/External Extensions/<id>.json"
// for the current user (checked against Debian's Chromium: it reads the file and schedules
// the extension for install), so the Linux table keeps the pre-registration step too.
const TabelaNavegadores& tabelaPadrao() { return tabelaLinux(); }

Resultado<std::string> executavel() {
  if (auto d = executavelDeclarado()) return *d;
  std::string caminho(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", caminho.data(), caminho.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= caminho.size()) return falha("cannot find executable path");
  caminho.resize(static_cast<std::size_t>(n));
  std::error_code ec;
  std::filesystem::path resolvido = std::filesystem::canonical(caminho, ec);
  if (ec) resolvido = caminho;
  std::filesystem::path absoluto = std::filesystem::absolute(resolvido, ec);
  return (ec ? resolvido : absoluto).string();
}

}  // namespace kov
