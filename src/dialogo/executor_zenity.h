#pragma once
/// Dialogs through zenity (Linux desktops).
#include <string>
#include <vector>

#include "dialogo/dialogo.h"

namespace kov {

/// Maps each dialog onto one zenity run: one button → a notice, two → a question whose
/// left (first) button is the cancel one, more → a question with only extra buttons.
/// The child always runs under a UTF-8 locale, and texts are passed with markup off.
class ExecutorZenity final : public ExecutorDialogo {
 public:
  /// `programa`: absolute path of zenity; `ambienteExtra`: "NAME=value" entries for the
  /// child only, on top of the UTF-8 locale (a test passes its own DISPLAY here).
  explicit ExecutorZenity(std::string programa, std::vector<std::string> ambienteExtra = {});

  RespostaDialogo Mostrar(const std::string& titulo, const std::string& texto,
                          const std::vector<std::string>& botoes, const std::string& padrao,
                          const std::string& icone) override;
  RespostaSegredo PedirSegredo(const std::string& titulo, const std::string& texto) override;
  bool Disponivel() override;
  /// A notice with no wait: zenity left open until the returned object goes.
  std::unique_ptr<AvisoAberto> AbrirAviso(const std::string& titulo, const std::string& texto) override;

 private:
  std::string programa_;
  std::vector<std::string> ambiente_;
};

}  // namespace kov
