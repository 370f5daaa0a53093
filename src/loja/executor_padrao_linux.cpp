/*
 * Supplies the Linux default dialog executor, built once on first use from a path the build sets.
 */
#include "loja/executor_zenity.h"

namespace kov {

namespace {
const char* caminhoExecutor = KOV_EXECUTOR_DIALOGO;
}

void usarExecutorDialogo(const char* caminho) { caminhoExecutor = caminho; }

ExecutorDialogo& executorPadrao() {
  // Constructed on the first call, so a path given to `usarExecutorDialogo` afterwards is never
  // used.
  static ExecutorZenity executor(caminhoExecutor);
  return executor;
}

}  // namespace kov
