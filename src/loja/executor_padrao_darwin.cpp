/*
 * Supplies the macOS default dialog executor, built once on first use from a path the build sets.
 */
#include "loja/executor_osascript.h"

namespace kov {

namespace {
const char* caminhoExecutor = KOV_EXECUTOR_DIALOGO;
}

void usarExecutorDialogo(const char* caminho) { caminhoExecutor = caminho; }

ExecutorDialogo& executorPadrao() {
  // The static object is constructed on the first `executorPadrao` call, so `usarExecutorDialogo`
  // has effect only before that call.
  static ExecutorOsascript executor(caminhoExecutor);
  return executor;
}

}  // namespace kov
