#pragma once
/// Desktop dialogs shown through an external runner (osascript on macOS, zenity on Linux).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comum/segredo.h"

namespace kov {

class CanalVigiado;

/// Outcome of one dialog: the clicked label (empty when it gave up) and whether the
/// runner answered at all.
struct RespostaDialogo {
  std::string resposta;
  bool respondido = false;
};

/// Outcome of a hidden-entry dialog (PIN or password).
struct RespostaSegredo {
  enum class Estado { Digitado, Cancelado, Indisponivel } estado = Estado::Indisponivel;
  Segredo valor;  ///< meaningful only when Digitado; wiped on destruction
};

/// A notice left open while something else happens; it closes when this goes.
class AvisoAberto {
 public:
  virtual ~AvisoAberto() = default;
};

/// Shows dialogs with one particular runner program.
class ExecutorDialogo {
 public:
  virtual ~ExecutorDialogo() = default;
  /// Opens a notice without waiting for it (e.g. while a card reader waits for its keypad);
  /// nullptr when this runner cannot leave one open.
  virtual std::unique_ptr<AvisoAberto> AbrirAviso(const std::string& titulo, const std::string& texto) {
    (void)titulo;
    (void)texto;
    return nullptr;
  }
  /// Modal dialog: buttons left to right, `padrao` pressed by Return, `icone` "note"/"caution".
  virtual RespostaDialogo Mostrar(const std::string& titulo, const std::string& texto,
                                  const std::vector<std::string>& botoes, const std::string& padrao,
                                  const std::string& icone) = 0;
  /// Hidden-entry dialog; the typed text travels only through the runner's stdout pipe.
  virtual RespostaSegredo PedirSegredo(const std::string& titulo, const std::string& texto) = 0;
  /// Whether the runner can show a window at all (cheap probe).
  virtual bool Disponivel() = 0;

  /// From now on every dialog watches `canal` (the host's answer channel): a reader gone
  /// closes the dialog and ends the host. nullptr: nothing is watched.
  void VigiarCanal(const CanalVigiado* canal) { canal_ = canal; }
  /// The channel the dialogs watch; nullptr when none.
  const CanalVigiado* Canal() const { return canal_; }
  /// The browser's window the next dialogs belong to (0: none known); a runner that can
  /// give its dialog an owner does (Windows).
  void definirJanelaPai(std::uintptr_t janela) { janelaPai_ = janela; }
  std::uintptr_t janelaPai() const { return janelaPai_; }

 private:
  const CanalVigiado* canal_ = nullptr;
  std::uintptr_t janelaPai_ = 0;
};

/// This platform's runner (zenity on Linux, osascript on macOS) started from `programa`.
std::unique_ptr<ExecutorDialogo> executorDaPlataforma(std::string programa);

/// The runner of this executable. Defined once per program, outside this library: the
/// product links dialogo_padrao (the path from the build settings), the test build of the
/// executable a scripted runner.
ExecutorDialogo& executorPadrao();

/// A notice with the single button "OK"; the outcome is ignored.
void avisar(ExecutorDialogo& executor, const std::string& titulo, const std::string& texto);

}  // namespace kov
