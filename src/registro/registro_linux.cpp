#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "registro/registro.h"

namespace kov {

// Chromium-family browsers on Linux also read "<user data dir>/External Extensions/<id>.json"
// for the current user (checked against Debian's Chromium: it reads the file and schedules
// the extension for install), so the Linux table keeps the pre-registration step too.
const TabelaNavegadores& tabelaPadrao() { return tabelaLinux(); }

namespace {

struct Proprio {
  std::string caminho;
  bool apagado = false;
};

// The path the kernel reports for this process's executable. Once the file is deleted the
// kernel adds " (deleted)" to it; a file whose own name ends that way is told apart by
// being the very file we run.
// The path given to usarExecutavel (kov-assinador's, as the kernel reported it to that
// program) is read the same way; the file we run is then another one, so only a file of
// exactly that name tells a name ending in " (deleted)" apart.
Resultado<Proprio> lerProprio() {
  const std::optional<std::string> declarado = executavelDeclarado();
  std::string caminho(PATH_MAX, '\0');
  if (declarado) {
    caminho = *declarado;
  } else {
    ssize_t n = ::readlink("/proc/self/exe", caminho.data(), caminho.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= caminho.size()) return falha("cannot find executable path");
    caminho.resize(static_cast<std::size_t>(n));
  }
  constexpr std::string_view sufixo = " (deleted)";
  Proprio p;
  if (caminho.ends_with(sufixo)) {
    struct stat rodando, nomeado;
    const bool esseMesmo =
        declarado ? ::stat(caminho.c_str(), &nomeado) == 0
                  : ::stat("/proc/self/exe", &rodando) == 0 && ::stat(caminho.c_str(), &nomeado) == 0 &&
                        rodando.st_dev == nomeado.st_dev && rodando.st_ino == nomeado.st_ino;
    if (!esseMesmo) {
      caminho.resize(caminho.size() - sufixo.size());
      p.apagado = true;
    }
  }
  p.caminho = std::move(caminho);
  return p;
}

}  // namespace

Resultado<std::string> executavel() {
  auto proprio = lerProprio();
  if (!proprio) return falha(proprio.error());
  const std::string& caminho = proprio->caminho;
  std::error_code ec;
  std::filesystem::path resolvido = std::filesystem::canonical(caminho, ec);
  if (ec) resolvido = caminho;
  std::filesystem::path absoluto = std::filesystem::absolute(resolvido, ec);
  return (ec ? resolvido : absoluto).string();
}

bool executavelApagado() {
  auto proprio = lerProprio();
  return proprio && proprio->apagado;
}

}  // namespace kov
