// The Windows build is installed per user (its installer runs without rights beyond the
// user's): there is no registration for every user of the machine.
#include "registro/registro.h"

namespace kov {

const PastasSistema& pastasSistema() {
  static const PastasSistema p;
  return p;
}

std::vector<std::string> manifestosSistema() { return {}; }

std::vector<std::string> extensoesSistema() { return {}; }

Resultado<void> gerarRegistroSistema(const std::string&, const std::string&, const std::string&) {
  return falha("o Windows não tem registro para todos os usuários: o instalador registra cada usuário");
}

}  // namespace kov
