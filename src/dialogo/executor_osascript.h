#pragma once
/// Dialogs through the AppleScript runner (osascript).
#include <string>
#include <vector>

#include "dialogo/dialogo.h"

namespace kov {

/// Shows each dialog as a six-line script run by `programa`; the title and the text travel
/// as script arguments, never inside the script.
class ExecutorOsascript final : public ExecutorDialogo {
 public:
  /// `programa`: absolute path of the runner; `ambienteExtra`: "NAME=value" for the child only.
  explicit ExecutorOsascript(std::string programa, std::vector<std::string> ambienteExtra = {});

  RespostaDialogo Mostrar(const std::string& titulo, const std::string& texto,
                          const std::vector<std::string>& botoes, const std::string& padrao,
                          const std::string& icone) override;
  RespostaSegredo PedirSegredo(const std::string& titulo, const std::string& texto) override;
  bool Disponivel() override;

 private:
  std::string programa_;
  std::vector<std::string> ambienteExtra_;
};

}  // namespace kov
