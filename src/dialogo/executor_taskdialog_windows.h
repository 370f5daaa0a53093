#pragma once
/// Dialogs through the system's task dialog (comctl32 version 6), shown by this process.
#include <string>
#include <vector>

#include "dialogo/dialogo.h"

namespace kov {

/// Each dialog is one TaskDialogIndirect call: the buttons as command buttons in the
/// given order, `padrao` the one Return presses, plain text (no links, no markup), closed
/// unanswered after the common time limit or as soon as the browser has gone. A dialog
/// the system cannot show (no comctl32 version 6, no desktop) is unanswered.
class ExecutorTaskDialog final : public ExecutorDialogo {
 public:
  RespostaDialogo Mostrar(const std::string& titulo, const std::string& texto,
                          const std::vector<std::string>& botoes, const std::string& padrao,
                          const std::string& icone) override;
  /// Windows asks for PINs and passwords itself: never shown here.
  RespostaSegredo PedirSegredo(const std::string& titulo, const std::string& texto) override;
  /// Whether the task dialog exists in this process (comctl32 version 6 loaded).
  bool Disponivel() override;
};

}  // namespace kov
