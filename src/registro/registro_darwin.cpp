#include <mach-o/dyld.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "registro/registro.h"

namespace kov {

const TabelaNavegadores& tabelaPadrao() { return tabelaMac(); }

Resultado<std::string> executavel() {
  if (auto d = executavelDeclarado()) return *d;
  std::uint32_t tamanho = 0;
  _NSGetExecutablePath(nullptr, &tamanho);
  if (tamanho == 0) return falha("cannot find executable path");
  std::vector<char> buffer(tamanho + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &tamanho) != 0) return falha("cannot find executable path");
  std::filesystem::path caminho(buffer.data());
  std::error_code ec;
  // The loader may report a path relative to the folder we started in; we never change folder.
  if (caminho.is_relative()) {
    auto absoluto = std::filesystem::absolute(caminho, ec);
    if (!ec) caminho = absoluto;
  }
  std::filesystem::path resolvido = std::filesystem::canonical(caminho, ec);
  if (ec) resolvido = caminho;
  std::filesystem::path absoluto = std::filesystem::absolute(resolvido, ec);
  return (ec ? resolvido : absoluto).string();
}

// The loader gives the path the program started from and says nothing of its deletion.
bool executavelApagado() { return false; }

}  // namespace kov
