#pragma once
/// The browsers' policies that decide whether a native host may start: how they are read
/// on each platform (politicas_<platform>.cpp) and one decision for all of them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

/// What an administrator set for one browser about native hosts (nothing: not set).
struct PoliticasNavegador {
  std::string navegador;                             ///< the browser's name, for a person
  std::vector<std::string> origens;                  ///< where the values were read
  std::optional<bool> hostsDoUsuario;                ///< NativeMessagingUserLevelHosts
  std::optional<std::vector<std::string>> permitidos;  ///< NativeMessagingAllowlist
  std::optional<std::vector<std::string>> bloqueados;  ///< NativeMessagingBlocklist
};

/// `forte` with every policy it leaves unset taken from `fraca` (machine over user, the
/// first managed file over the later ones), as the browsers resolve them.
PoliticasNavegador juntarPoliticas(PoliticasNavegador forte, const PoliticasNavegador& fraca);

/// Why the policies `p` keep the browser from starting the host `host`, in Portuguese and
/// naming what an administrator must change; empty when they let it start.
/// `paraTodos`: the host is registered for every user of the computer, so a ban on
/// per-user hosts does not stop it.
std::string bloqueioPorPolitica(const PoliticasNavegador& p, std::string_view host, bool paraTodos);

/// This computer's policies, one entry per browser that reads them.
std::vector<PoliticasNavegador> lerPoliticas();
/// Whether this host is registered for every user of this computer.
bool registradoParaTodos();

/// The policies of the JSON files (in name order; one that is not a JSON object is
/// skipped, as the browsers skip it) of a managed-policy folder.
PoliticasNavegador politicasDaPasta(std::string navegador, const std::string& pasta);

}  // namespace kov
