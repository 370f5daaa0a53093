#include "loja/executor_zenity.h"

namespace kov {

ExecutorDialogo& executorPadrao() {
  static ExecutorZenity executor(KOV_EXECUTOR_DIALOGO);
  return executor;
}

}  // namespace kov
