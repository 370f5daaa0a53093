#include "loja/executor_osascript.h"

namespace kov {

ExecutorDialogo& executorPadrao() {
  static ExecutorOsascript executor(KOV_EXECUTOR_DIALOGO);
  return executor;
}

}  // namespace kov
