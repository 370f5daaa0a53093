#pragma once
/// Registration on Windows: the manifest beside the program and one registry key per
/// browser, under HKEY_CURRENT_USER, whose default value names the manifest.
#include <optional>
#include <string>
#include <vector>

#include "registro/registro.h"

namespace kov {

/// One browser's key as it stands: its path under HKEY_CURRENT_USER and the manifest its
/// default value names (nothing when the key is absent).
struct ChaveNavegador {
  std::string chave;
  std::optional<std::string> manifesto;
};
/// The keys of `tabela` in its order.
std::vector<ChaveNavegador> chavesNavegadores(const TabelaNavegadores& tabela);
/// Path of the key of `partes` (a table entry) for this host.
std::string caminhoChave(const std::vector<std::string>& partes);

}  // namespace kov
