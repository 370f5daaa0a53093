#include "dialogo/processo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "comum/descritor.h"

extern char** environ;

namespace kov::processo {
namespace {

// The child being waited for, so that a way out of the host can take it along. One
// thread of control starts children, one at a time.
std::atomic<pid_t> gFilho{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from signal handlers");

/// A pipe whose two ends are close-on-exec and numbered 3 or above. If our own 0, 1 or 2
/// were closed, a plain pipe could land on them and the child's dup2 onto the same number
/// would keep the close-on-exec flag, leaving the child without that stream.
bool criarPipe(Descritor& leitura, Descritor& escrita) {
  int p[2];
  if (::pipe(p) != 0) return false;
  Descritor brutos[2] = {Descritor(p[0]), Descritor(p[1])};
  int a = ::fcntl(p[0], F_DUPFD_CLOEXEC, 3);
  int b = ::fcntl(p[1], F_DUPFD_CLOEXEC, 3);
  leitura = Descritor(a);
  escrita = Descritor(b);
  return leitura.valido() && escrita.valido();
}

void apagar(char* p, std::size_t n) {
  volatile char* v = p;
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

/// The inherited environment with `extras` added; an extra replaces an entry of the same name.
std::vector<std::string> montarAmbiente(const std::vector<std::string>& extras) {
  auto nome = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> saida;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view atual(*e);
    bool substituido = false;
    for (const std::string& x : extras) {
      if (nome(x) == nome(atual)) {
        substituido = true;
        break;
      }
    }
    if (!substituido) saida.emplace_back(atual);
  }
  for (const std::string& x : extras) saida.push_back(x);
  return saida;
}

// The argument and environment vectors of a child, built before it starts (nothing is
// allocated between the start and exec).
struct LinhaDeExec {
  std::vector<std::string> ambiente;
  std::vector<char*> argv;
  std::vector<char*> envp;
  LinhaDeExec(const std::string& programa, const std::vector<std::string>& args, const Opcoes& opcoes)
      : ambiente(montarAmbiente(opcoes.ambienteExtra)) {
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(programa.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    envp.reserve(ambiente.size() + 1);
    for (std::string& e : ambiente) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

struct Acoes {
  posix_spawn_file_actions_t a;
  bool ok;
  Acoes() { ok = posix_spawn_file_actions_init(&a) == 0; }
  ~Acoes() {
    if (ok) posix_spawn_file_actions_destroy(&a);
  }
};

struct Atributos {
  posix_spawnattr_t a;
  bool ok;
  Atributos() { ok = posix_spawnattr_init(&a) == 0; }
  ~Atributos() {
    if (ok) posix_spawnattr_destroy(&a);
  }
};

#if defined(__linux__)

/// Everything the child needs, prepared by the parent: until its exec the child runs in
/// the parent's memory, so it reads only this and writes nothing outside its own frame.
struct PartidaFilho {
  const char* programa;
  char* const* argv;
  char* const* envp;
  int saida;
  int erros;
  int aviso;  // tells the parent why exec failed; closed by a successful exec
  pid_t pai;
};

// Writes `erro` for the parent and ends the child.
[[noreturn]] __attribute__((no_sanitize("address"))) void falharFilho(int aviso, int erro) {
  (void)!::write(aviso, &erro, sizeof erro);
  ::_exit(127);
}

// The child, from its start to exec: only system calls. Not instrumented by the address
// checker, whose bookkeeping would land in the parent's memory.
__attribute__((no_sanitize("address"))) int executarFilho(void* p) {
  const PartidaFilho& f = *static_cast<const PartidaFilho*>(p);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) falharFilho(f.aviso, errno);
  // The host may have died before the request above was in place.
  if (::getppid() != f.pai) ::_exit(127);
  const int nulo = ::open("/dev/null", O_RDONLY);
  if (nulo < 0) falharFilho(f.aviso, errno);
  if (nulo != 0 && ::dup2(nulo, 0) < 0) falharFilho(f.aviso, errno);
  if (::dup2(f.saida, 1) < 0 || ::dup2(f.erros, 2) < 0) falharFilho(f.aviso, errno);
  // Descriptors opened elsewhere without close-on-exec must not leak into the runner.
  const unsigned aviso = static_cast<unsigned>(f.aviso);
  if (aviso > 3) ::close_range(3, aviso - 1, 0);
  ::close_range(aviso + 1, ~0U, 0);
  // A handler of the host must never run here, on the host's memory: every signal that
  // has one goes back to the default before the mask is lifted. SIGPIPE is the runner's
  // to take as usual; other ignored signals stay ignored, as across a plain exec.
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction a {};
    if (s == SIGKILL || s == SIGSTOP || ::sigaction(s, nullptr, &a) != 0) continue;
    const bool propria = (a.sa_flags & SA_SIGINFO) != 0 ||
                         (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN);
    if (!propria && s != SIGPIPE) continue;
    struct sigaction padrao {};
    padrao.sa_handler = SIG_DFL;
    (void)::sigaction(s, &padrao, nullptr);
  }
  sigset_t vazio;
  sigemptyset(&vazio);
  ::sigprocmask(SIG_SETMASK, &vazio, nullptr);
  ::execve(f.programa, f.argv, f.envp);
  falharFilho(f.aviso, errno);
}

/// Starts the child with its stdout on `saida` and stderr on `erros` (write ends).
/// Gives the child's pid, or -1 when the program could not be started.
///
/// Started by hand rather than with posix_spawn: between start and exec the child asks the
/// kernel to kill it when the host dies, so a dialog never outlives its request. The child
/// shares the host's memory until its exec and the host waits for that exec, as
/// posix_spawn does: a copy of the host's address space (fork) costs more than the dialog
/// program's own start, and every page the host writes afterwards would fault once more.
pid_t iniciar(const std::string& programa, const std::vector<std::string>& args,
              const Opcoes& opcoes, int saida, int erros) {
  LinhaDeExec linha(programa, args, opcoes);

  Descritor avisoL, avisoE;
  if (!criarPipe(avisoL, avisoE)) return -1;

  constexpr std::size_t kPilha = 64 * 1024;
  void* pilha = ::mmap(nullptr, kPilha, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (pilha == MAP_FAILED) return -1;
  PartidaFilho filho{programa.c_str(), linha.argv.data(), linha.envp.data(), saida, erros, avisoE.fd(), ::getpid()};

  // No handler of ours may run in the child before it has reset them: every signal waits.
  sigset_t todos, antes;
  sigfillset(&todos);
  ::pthread_sigmask(SIG_SETMASK, &todos, &antes);
  // Returns once the child has executed the program or ended.
  const pid_t pid = ::clone(executarFilho, static_cast<char*>(pilha) + kPilha, CLONE_VM | CLONE_VFORK | SIGCHLD, &filho);
  ::pthread_sigmask(SIG_SETMASK, &antes, nullptr);
  ::munmap(pilha, kPilha);
  if (pid < 0) return -1;
  avisoE.fechar();
  int erro = 0;
  ssize_t n;
  do {
    n = ::read(avisoL.fd(), &erro, sizeof erro);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    int estado = 0;
    while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

#else

/// Starts the child with its stdout on `saida` and stderr on `erros` (write ends).
/// Gives the child's pid, or -1.
pid_t iniciar(const std::string& programa, const std::vector<std::string>& args,
              const Opcoes& opcoes, int saida, int erros) {
  Acoes acoes;
  Atributos atributos;
  if (!acoes.ok || !atributos.ok) return -1;
  if (posix_spawn_file_actions_addopen(&acoes.a, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&acoes.a, saida, 1) != 0 ||
      posix_spawn_file_actions_adddup2(&acoes.a, erros, 2) != 0) {
    return -1;
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Every descriptor not named in the file actions is closed in the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened elsewhere without close-on-exec must not leak into the runner.
  if (posix_spawn_file_actions_addclosefrom_np(&acoes.a, 3) != 0) return -1;
#endif
  sigset_t vazio;
  sigemptyset(&vazio);
  sigset_t padrao;
  sigemptyset(&padrao);
  sigaddset(&padrao, SIGPIPE);
  if (posix_spawnattr_setflags(&atributos.a, flags) != 0 ||
      posix_spawnattr_setsigmask(&atributos.a, &vazio) != 0 ||
      posix_spawnattr_setsigdefault(&atributos.a, &padrao) != 0) {
    return -1;
  }

  LinhaDeExec linha(programa, args, opcoes);
  char* const* argv = linha.argv.data();
  char* const* envp = linha.envp.data();

  pid_t pid = -1;
  if (posix_spawn(&pid, programa.c_str(), &acoes.a, &atributos.a, argv, envp) != 0) {
    return -1;
  }
  return pid;
}

#endif

/// Starts the child, hands every chunk of its stdout to `aoLer(buffer, n)` (the buffer is
/// wiped afterwards), drains stderr, and waits for the exit.
template <class AoLer>
Fim rodar(const std::string& programa, const std::vector<std::string>& args, const Opcoes& opcoes,
          AoLer&& aoLer) {
  Fim fim;
  if (programa.empty() || programa.front() != '/') return fim;
  Descritor outL, outE, errL, errE;
  if (!criarPipe(outL, outE) || !criarPipe(errL, errE)) return fim;
  pid_t pid = iniciar(programa, args, opcoes, outE.fd(), errE.fd());
  outE.fechar();
  errE.fechar();
  if (pid < 0) return fim;
  fim.iniciado = true;
  gFilho.store(pid);

  // Only hang-ups and errors are asked for on the channel (events 0): it is never read
  // or written here, and a caller that merely closed our input is still waiting.
  int canal = opcoes.canal != nullptr && opcoes.canal->vigiado() ? opcoes.canal->fd() : -1;
  bool canalCaiu = false;
  char buffer[512];
  while (outL.valido() || errL.valido()) {
    pollfd fds[3];
    nfds_t n = 0;
    if (outL.valido()) fds[n++] = {outL.fd(), POLLIN, 0};
    if (errL.valido()) fds[n++] = {errL.fd(), POLLIN, 0};
    const nfds_t lidos = n;
    if (canal >= 0) fds[n++] = {canal, 0, 0};
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n > lidos && fds[lidos].revents != 0) {
      if (fds[lidos].revents & (POLLERR | POLLHUP)) {
        canalCaiu = true;
        ::kill(pid, SIGKILL);
        break;
      }
      canal = -1;  // not a descriptor at all (POLLNVAL): nothing to watch
    }
    for (nfds_t i = 0; i < lidos; ++i) {
      if (fds[i].revents == 0) continue;
      bool ehSaida = outL.valido() && fds[i].fd == outL.fd();
      ssize_t lidos = ::read(fds[i].fd, buffer, sizeof buffer);
      if (lidos < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (lidos <= 0) {
        (ehSaida ? outL : errL).fechar();
        continue;
      }
      if (ehSaida) {
        aoLer(buffer, static_cast<std::size_t>(lidos));
      } else if (opcoes.guardarErros && fim.erros.size() < opcoes.limiteErros) {
        std::size_t cabe = std::min(opcoes.limiteErros - fim.erros.size(), static_cast<std::size_t>(lidos));
        fim.erros.append(buffer, cabe);
      }
      apagar(buffer, sizeof buffer);
    }
  }
  outL.fechar();
  errL.fechar();

  int estado = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &estado, 0);
  } while (w < 0 && errno == EINTR);
  gFilho.store(0);
  if (w != pid) {
    fim.codigo = -1;
  } else if (WIFEXITED(estado)) {
    fim.codigo = WEXITSTATUS(estado);
  } else if (WIFSIGNALED(estado)) {
    fim.porSinal = true;
    fim.codigo = WTERMSIG(estado);
  }
  if (canalCaiu) {
    opcoes.canal->cair();
    // Should the host go on, the dialog still counts as not answered.
    fim.porSinal = true;
    fim.codigo = SIGKILL;
  }
  return fim;
}

#if defined(__APPLE__)
// No parent-death signal there: the usual ways the browser ends a host take the runner
// along first, then end the host as they would have.
void encerrarComFilho(int sinal) {
  encerrarFilho();
  ::signal(sinal, SIG_DFL);
  ::raise(sinal);
}
#endif

}  // namespace

void encerrarFilho() {
  const pid_t p = gFilho.load();
  if (p > 0) ::kill(p, SIGKILL);
}

void encerrarFilhoComOHost() {
#if defined(__APPLE__)
  for (int sinal : {SIGTERM, SIGHUP, SIGINT}) ::signal(sinal, encerrarComFilho);
#endif
}

Filho::~Filho() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int estado = 0;
  while (::waitpid(pid_, &estado, 0) < 0 && errno == EINTR) {
  }
}

std::unique_ptr<Filho> iniciarSemEsperar(const std::string& programa, const std::vector<std::string>& args,
                                         const Opcoes& opcoes) {
  if (programa.empty() || programa.front() != '/') return nullptr;
  Descritor nulo(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!nulo.valido()) return nullptr;
  // Kept above 2 for the same reason as the pipes of `criarPipe`.
  Descritor alto(::fcntl(nulo.fd(), F_DUPFD_CLOEXEC, 3));
  if (!alto.valido()) return nullptr;
  pid_t pid = iniciar(programa, args, opcoes, alto.fd(), alto.fd());
  if (pid < 0) return nullptr;
  return std::make_unique<Filho>(pid);
}

Execucao executar(const std::string& programa, const std::vector<std::string>& args,
                  const Opcoes& opcoes) {
  Execucao r;
  Fim fim = rodar(programa, args, opcoes, [&](const char* p, std::size_t n) { r.saida.append(p, n); });
  static_cast<Fim&>(r) = std::move(fim);
  return r;
}

ExecucaoSegredo executarSegredo(const std::string& programa, const std::vector<std::string>& args,
                                const Opcoes& opcoes, std::size_t limite) {
  ExecucaoSegredo r;
  // Reserved up front so that appending never moves the bytes to a new buffer and leaves
  // an unwiped copy behind.
  r.saida.reservar(limite);
  Fim fim = rodar(programa, args, opcoes, [&](const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (r.saida.tamanho() < limite) {
        r.saida.acrescentar(p[i]);
      } else {
        r.excedeu = true;
      }
    }
  });
  static_cast<Fim&>(r) = std::move(fim);
  if (r.excedeu) r.saida.limpar();
  return r;
}

}  // namespace kov::processo
