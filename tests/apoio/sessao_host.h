#pragma once
/// Running the host (or any program) as a separate process with its own environment and
/// a bounded wait: at once with all its input (`rodar`), held open while a test acts
/// (`Hospedeiro`), or kept serving one request at a time as during a browser's session
/// (`Sessao`).
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kov::teste {

/// One run of a program.
struct Chamada {
  std::string programa;
  std::vector<std::string> args;
  std::string entrada;  ///< written to its standard input, which is then closed
  /// Variables set in the child (replacing inherited ones). HOME, SOFTHSM2_CONF and the
  /// KOV_TESTE_* variables of this process never reach the child unless set here.
  std::vector<std::pair<std::string, std::string>> ambiente;
  std::chrono::seconds limite{60};  ///< killed after this long
};

/// What a run left behind.
struct Fim {
  int status = -1;          ///< exit status; 128 + signal when killed by one
  bool estourou = false;    ///< killed because it outlived the limit
  std::string saida;
  std::string erro;
};

/// Runs `c` (no shell) and waits for it, at most `c.limite`.
Fim rodar(const Chamada& c);

/// A running program whose streams the test holds, for cases that act while a request is
/// in flight. It runs in its own process group; whatever of the group is left is killed
/// when this goes.
class Hospedeiro {
 public:
  /// Starts `c.programa` with `c.args` and `c.ambiente` (`c.entrada` is written at once).
  explicit Hospedeiro(const Chamada& c);
  ~Hospedeiro();
  Hospedeiro(const Hospedeiro&) = delete;
  Hospedeiro& operator=(const Hospedeiro&) = delete;

  pid_t pid() const { return pid_; }
  void escrever(std::string_view dados);
  void fecharEntrada();
  /// Closes our end of its standard output: its answers now have no reader.
  void fecharLeitorDaSaida();
  /// Everything on its standard output until that ends, or until `limite` has passed.
  std::string lerSaida(std::chrono::milliseconds limite);
  /// Waits at most `limite` for its exit: the status (128 + signal when killed by one), or
  /// -1 while it still runs.
  int esperar(std::chrono::milliseconds limite);

 private:
  pid_t pid_ = -1;
  int entrada_ = -1, saida_ = -1;
  int status_ = -1;
};

/// The host kept serving, as during a connectNative session: one request, then its answer.
class Sessao {
 public:
  explicit Sessao(const Chamada& c) : h_(c) {}
  /// Sends `corpo` framed and gives the next answer's body ("" when none came within a
  /// minute).
  std::string pedir(std::string_view corpo);
  /// Ends its input and gives its exit status (-1 when it still runs 30 s later).
  int terminar();

 private:
  Hospedeiro h_;
  std::string buffer_;
};

}  // namespace kov::teste
