#pragma once
/// The one way tests start a process: every standard stream and extra descriptor said
/// explicitly, the environment given whole or inherited, optionally in a process group of
/// its own so that a whole tree can be killed.
#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kov::teste {

/// One descriptor of the child: a copy of one of ours, or a file opened for it.
struct Descritor {
  int alvo;                           ///< the descriptor number in the child
  int nosso = -1;                     ///< ours, copied onto `alvo`; when -1, `arquivo` is opened
  std::string arquivo = "/dev/null";  ///< opened with `modo` (created 0644 when asked)
  int modo = O_RDONLY;
};

/// How to start one process.
struct Lancamento {
  std::vector<std::string> argv;       ///< argv[0] is the program
  std::vector<Descritor> descritores;  ///< applied in order; the rest is inherited
  /// The child's whole environment ("NOME=valor"); this process's own when null.
  const std::vector<std::string>* ambiente = nullptr;
  bool buscarNoPath = false;   ///< argv[0] looked up in PATH
  bool grupoProprio = false;   ///< in a process group of its own (kill(-pid) ends the tree)
  bool sigpipePadrao = false;  ///< SIGPIPE back at its default, whatever this process does
  bool sigpipeBloqueado = false;  ///< SIGPIPE blocked in its signal mask, as a parent may leave it
};

/// Starts `l`: posix_spawn's result (0 when started), the new process in `pid`.
int lancar(const Lancamento& l, pid_t& pid);

/// Runs `argv` (looked up in PATH) with no input and waits: its exit status (128 + signal
/// when killed by one), or -1 when it could not start. Both outputs go to `saida`.
int executar(const std::vector<std::string>& argv, std::string* saida = nullptr);

}  // namespace kov::teste
