// The dialog runner of the shipped executable: this platform's runner at the path fixed
// by the build settings. The test build of the executable links its own scripted
// definition of executorPadrao() in place of this file.
#include "dialogo/dialogo.h"

namespace kov {

ExecutorDialogo& executorPadrao() {
  static const std::unique_ptr<ExecutorDialogo> executor = executorDaPlataforma(KOV_EXECUTOR_DIALOGO);
  return *executor;
}

}  // namespace kov
