/*
 * On Linux, every dialog goes through the zenity runner at `programa`.
 */
#include "dialogo/executor_zenity.h"

namespace kov {

std::unique_ptr<ExecutorDialogo> executorDaPlataforma(std::string programa) {
  return std::make_unique<ExecutorZenity>(std::move(programa));
}

}  // namespace kov
