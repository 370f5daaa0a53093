#pragma once
/// Registration on Windows: the manifest beside the program and one registry key per
/// browser, under HKEY_CURRENT_USER (or HKEY_LOCAL_MACHINE with "--maquina"), whose
/// default value names the manifest.
#include <optional>
#include <string>
#include <vector>

#include "registro/registro.h"

namespace kov {

/// One browser's key as it stands: its path under its root key and the manifest its
/// default value names (nothing when the key is absent).
struct ChaveNavegador {
  std::string chave;
  std::optional<std::string> manifesto;
};
/// The keys of `tabela` in its order, under HKEY_LOCAL_MACHINE when `maquina`, else under
/// HKEY_CURRENT_USER.
std::vector<ChaveNavegador> chavesNavegadores(const TabelaNavegadores& tabela, bool maquina = false);
/// "HKEY_LOCAL_MACHINE\" or "HKEY_CURRENT_USER\", as a person reads a key's path.
std::string nomeRaizChave(bool maquina);
/// Path of the key of `partes` (a table entry) for this host.
std::string caminhoChave(const std::vector<std::string>& partes);

}  // namespace kov
