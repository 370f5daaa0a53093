#include "dialogo/executor_taskdialog_windows.h"

namespace kov {

// The task dialog is part of the system: there is no program to start.
std::unique_ptr<ExecutorDialogo> executorDaPlataforma(std::string) { return std::make_unique<ExecutorTaskDialog>(); }

}  // namespace kov
