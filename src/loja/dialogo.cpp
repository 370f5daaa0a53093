/*
 * Shows dialogs through the process-wide executor: `dialogo` forwards every argument to it, and
 * `avisar` is a one-button notice whose reply is discarded.
 */
#include "loja/dialogo.h"

namespace kov {

RespostaDialogo dialogo(const std::string& titulo, const std::string& texto,
                        const std::vector<std::string>& botoes, const std::string& padrao,
                        const std::string& icone) {
  return executorPadrao().mostrar(titulo, texto, botoes, padrao, icone);
}

void avisar(const std::string& titulo, const std::string& texto) {
  (void)dialogo(titulo, texto, {"OK"}, "OK", "note");
}

}  // namespace kov
