#pragma once
/// Starting a helper program (dialog runners) without a shell and collecting its output.
///
/// The child gets /dev/null as standard input, a pipe as standard output and another as
/// standard error; every other descriptor of ours is closed in it. Our own standard input
/// and output (the message channel) are never touched.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comum/segredo.h"
#include "comum/vigia_canal.h"

namespace kov::processo {

/// How to start the child.
struct Opcoes {
  /// "NAME=value" entries added to (or replacing those in) the inherited environment,
  /// for the child only.
  std::vector<std::string> ambienteExtra;
  /// Keep up to `limiteErros` bytes of the child's standard error instead of dropping it.
  bool guardarErros = false;
  std::size_t limiteErros = 4096;
  /// While the child runs, a channel whose reader is gone (hang-up or error) kills it
  /// and ends the host there; nullptr or unwatched: nothing is watched.
  const CanalVigiado* canal = nullptr;
};

/// How the child ended.
struct Fim {
  bool iniciado = false;   ///< false: the program could not be started at all
  bool porSinal = false;   ///< ended by a signal (`codigo` is the signal number)
  int codigo = -1;         ///< exit status, or the signal number when `porSinal`
  std::string erros;       ///< standard error, only when `guardarErros`

  /// Started and exited normally with status `n`.
  bool SaiuCom(int n) const { return iniciado && !porSinal && codigo == n; }
};

/// Result of `executar`: how the child ended and its whole standard output.
struct Execucao : Fim {
  std::string saida;
};

/// Result of `executarSegredo`: the child's standard output held as a secret.
struct ExecucaoSegredo : Fim {
  Segredo saida;
  bool excedeu = false;  ///< output was longer than the limit; `saida` is then empty
};

/// A child left running: ended (SIGTERM) and reaped when this goes, unless it ended
/// by itself before.
class Filho {
 public:
  explicit Filho(int pid) : pid_(pid) {}
  ~Filho();
  Filho(const Filho&) = delete;
  Filho& operator=(const Filho&) = delete;

 private:
  int pid_;
};

/// Starts `programa` like `executar`, with standard output and error thrown away, and
/// does not wait for it; nullptr when it could not be started.
std::unique_ptr<Filho> iniciarSemEsperar(const std::string& programa, const std::vector<std::string>& args,
                                         const Opcoes& opcoes = {});

/// Runs `programa` (an absolute path; no search of PATH) with `args` after argv[0] and
/// waits for it to end, however long that takes.
Execucao executar(const std::string& programa, const std::vector<std::string>& args,
                  const Opcoes& opcoes = {});

/// Same as `executar`, but standard output goes straight into a `Segredo` of at most
/// `limite` bytes, with no other copy kept anywhere in this process.
ExecucaoSegredo executarSegredo(const std::string& programa, const std::vector<std::string>& args,
                                const Opcoes& opcoes = {}, std::size_t limite = 4096);

/// From now on a child started here dies with the host: where no parent-death signal
/// exists (macOS), the usual ending signals take it along first.
void encerrarFilhoComOHost();

/// Kills the child being waited for, if any. Safe in a signal handler.
void encerrarFilho();

}  // namespace kov::processo
