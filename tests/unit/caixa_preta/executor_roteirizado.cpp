// The dialog runner of the test build of kov-assinador: this platform's runner started
// from the scripted dialogo_falso.sh, which answers as the test asks.
#include "dialogo/dialogo.h"

namespace kov {

ExecutorDialogo& executorPadrao() {
  static const std::unique_ptr<ExecutorDialogo> executor = executorDaPlataforma(KOV_DIALOGO_ROTEIRIZADO);
  return *executor;
}

}  // namespace kov
