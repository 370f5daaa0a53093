// The one decision over the policies every platform reads; the browsers apply them the
// same way on each: a host named in the blocklist (or every host, by "*") is refused unless
// the allowlist names it, and with per-user hosts disabled only a registration for every
// user is looked at.
#include <algorithm>

#include "diagnostico/politicas.h"

namespace kov {
namespace {

bool nomeia(const std::optional<std::vector<std::string>>& lista, std::string_view host, bool curinga) {
  if (!lista) return false;
  return std::any_of(lista->begin(), lista->end(),
                     [&](const std::string& n) { return n == host || (curinga && n == "*"); });
}

}  // namespace

PoliticasNavegador juntarPoliticas(PoliticasNavegador forte, const PoliticasNavegador& fraca) {
  if (!forte.hostsDoUsuario) forte.hostsDoUsuario = fraca.hostsDoUsuario;
  if (!forte.permitidos) forte.permitidos = fraca.permitidos;
  if (!forte.bloqueados) forte.bloqueados = fraca.bloqueados;
  forte.origens.insert(forte.origens.end(), fraca.origens.begin(), fraca.origens.end());
  return forte;
}

std::string bloqueioPorPolitica(const PoliticasNavegador& p, std::string_view host, bool paraTodos) {
  const std::string nome(host);
  // Only an exact name lets a host through the allowlist; "*" there allows nothing.
  if (nomeia(p.bloqueados, host, true) && !nomeia(p.permitidos, host, false)) {
    const bool todos = !nomeia(p.bloqueados, host, false);
    return std::string("a política NativeMessagingBlocklist bloqueia ") +
           (todos ? "todos os assinadores nativos (\"*\")" : nome) + "; o administrador precisa incluir " + nome +
           " em NativeMessagingAllowlist";
  }
  if (p.hostsDoUsuario == false && !paraTodos) {
    return "a política NativeMessagingUserLevelHosts desativa assinadores instalados só para o usuário; "
           "o administrador precisa instalar o KOV Assinador para todos os usuários do computador ou "
           "permitir NativeMessagingUserLevelHosts";
  }
  return "";
}

}  // namespace kov
