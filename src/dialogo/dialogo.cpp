/*
 * Shows a one-button "OK" notice and ignores whatever the runner answers.
 */
#include "dialogo/dialogo.h"

namespace kov {

void avisar(ExecutorDialogo& executor, const std::string& titulo, const std::string& texto) {
  (void)executor.Mostrar(titulo, texto, {"OK"}, "OK", "note");
}

}  // namespace kov
