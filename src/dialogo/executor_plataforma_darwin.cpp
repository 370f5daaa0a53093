/*
 * On macOS, every dialog goes through the osascript runner at `programa`.
 */
#include "dialogo/executor_osascript.h"

namespace kov {

std::unique_ptr<ExecutorDialogo> executorDaPlataforma(std::string programa) {
  return std::make_unique<ExecutorOsascript>(std::move(programa));
}

}  // namespace kov
