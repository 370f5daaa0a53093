/*
 * Runs a program as a child in its own process group, with a filtered environment, in one of three
 * ways. rodar writes all the input and gathers standard output and error through poll until both
 * close or the time limit passes. It then waits for the exit within the same limit and kills the
 * group on overrun. Hospedeiro keeps the pipes so a test can write, read and wait step by step,
 * and it kills the group when destroyed. Sessao sends length-framed requests through a Hospedeiro
 * and buffers the output until a whole answer frame has arrived.
 */
#include "apoio/sessao_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "apoio/processo.h"
#include "apoio/quadro.h"

extern char** environ;

namespace kov::teste {
namespace {

// Variables of this process that must reach a child only when a test sets them.
bool particular(std::string_view entrada) {
  // This is prefix matching: "KOV_TESTE_" drops every variable starting so, while HOME= and
  // SOFTHSM2_CONF= drop only those two.
  for (std::string_view nome : {"HOME=", "SOFTHSM2_CONF=", "KOV_TESTE_"}) {
    if (entrada.starts_with(nome)) return true;
  }
  return false;
}

std::vector<std::string> ambienteDoFilho(const std::vector<std::pair<std::string, std::string>>& extras) {
  std::vector<std::string> r;
  // An inherited variable whose name appears in extras is skipped here and added below with the
  // new value, so it is replaced rather than doubled.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    if (particular(v)) continue;
    bool trocada = false;
    for (const auto& [nome, valor] : extras) {
      if (v.starts_with(nome + "=")) trocada = true;
    }
    if (!trocada) r.emplace_back(v);
  }
  for (const auto& [nome, valor] : extras) r.push_back(nome + "=" + valor);
  return r;
}

// Starts `c` with `in` and `out` as its standard input and output and, when not -1, `err`
// as its standard error; SIGPIPE at its default, in a process group of its own, so the
// whole tree (runner included) can be killed on a time-out. Gives posix_spawn's result.
int lancarChamada(const Chamada& c, int in, int out, int err, pid_t& pid) {
  Lancamento l;
  l.argv = {c.programa};
  l.argv.insert(l.argv.end(), c.args.begin(), c.args.end());
  l.descritores = {{0, in}, {1, out}};
  if (err != -1) l.descritores.push_back({2, err});
  // lancar reads the environment through a pointer, so amb must stay alive until lancar returns.
  const std::vector<std::string> amb = ambienteDoFilho(c.ambiente);
  l.ambiente = &amb;
  l.grupoProprio = true;
  l.sigpipePadrao = true;
  return lancar(l, pid);
}

}  // namespace

Fim rodar(const Chamada& c) {
  // A child that has gone must make our writes fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // The modes of files the child writes are part of what is checked.
  ::umask(022);
  Fim fim;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return fim;
  }
  pid_t pid = -1;
  // Our copies of the child's ends are closed at once, so end of file on out and err comes only
  // when the child side closes them.
  const int rc = lancarChamada(c, in[0], out[1], err[1], pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << c.programa << ": " << std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return fim;
  }

  int fdEntrada = in[1];
  std::string_view resto = c.entrada;
  // With empty input, standard input is closed at once, so the child sees end of input
  // immediately.
  if (resto.empty()) {
    ::close(fdEntrada);
    fdEntrada = -1;
  } else {
    ::fcntl(fdEntrada, F_SETFL, ::fcntl(fdEntrada, F_GETFL) | O_NONBLOCK);
  }
  const auto prazo = std::chrono::steady_clock::now() + c.limite;
  bool abertos[2] = {true, true};
  const int leitura[2] = {out[0], err[0]};
  std::string* destino[2] = {&fim.saida, &fim.erro};
  while (abertos[0] || abertos[1]) {
    const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(prazo - std::chrono::steady_clock::now());
    if (falta.count() <= 0) {
      fim.estourou = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int indice[3];
    for (int i = 0; i < 2; ++i) {
      if (abertos[i]) {
        fds[n] = {leitura[i], POLLIN, 0};
        indice[n++] = i;
      }
    }
    if (fdEntrada >= 0) {
      fds[n] = {fdEntrada, POLLOUT, 0};
      indice[n++] = 2;
    }
    // Each poll waits at most one second, so the deadline is checked at least once a second; an
    // interrupted poll is simply retried.
    if (::poll(fds, n, static_cast<int>(std::min<long long>(falta.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (indice[k] == 2) {
        ssize_t w = ::write(fdEntrada, resto.data(), resto.size());
        // A partial write advances `resto`; EAGAIN leaves it as is until the next POLLOUT.
        if (w > 0) resto.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 && errno != EAGAIN) resto = {};  // the child stopped reading
        if (resto.empty()) {
          ::close(fdEntrada);
          fdEntrada = -1;
        }
        continue;
      }
      char buf[16384];
      ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
      if (r > 0) {
        destino[indice[k]]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        abertos[indice[k]] = false;
      }
    }
  }
  if (fdEntrada >= 0) ::close(fdEntrada);
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  if (fim.estourou) {
    ::waitpid(pid, &st, 0);
  } else {
    // Output closed; the exit itself must follow within the same limit.
    for (;;) {
      // Checks every 10 ms until the same deadline that bounded the reading.
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() >= prazo) {
        fim.estourou = true;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      ::usleep(10000);
    }
  }
  // For example, exit(3) gives 3, and SIGKILL gives 137.
  fim.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return fim;
}

Hospedeiro::Hospedeiro(const Chamada& c) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  // An err of -1 leaves standard error inherited from this process.
  const int rc = lancarChamada(c, in[0], out[1], -1, pid_);
  ::close(in[0]);
  ::close(out[1]);
  entrada_ = in[1];
  saida_ = out[0];
  // The pipe ends are kept even on failure so the destructor closes them; setting pid_ to -1 stops
  // it from killing or waiting.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << c.programa << ": " << std::strerror(rc);
    pid_ = -1;
    return;
  }
  if (!c.entrada.empty()) escrever(c.entrada);
}

Hospedeiro::~Hospedeiro() {
  if (entrada_ >= 0) ::close(entrada_);
  if (saida_ >= 0) ::close(saida_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    // A status_ still at -1 means esperar never reaped the child, so it is reaped here after the
    // kill.
    if (status_ < 0) ::waitpid(pid_, nullptr, 0);
  }
}

void Hospedeiro::escrever(std::string_view dados) {
  while (!dados.empty() && entrada_ >= 0) {
    ssize_t n = ::write(entrada_, dados.data(), dados.size());
    // A failed or zero-length write drops the rest of the data; since SIGPIPE is ignored, a closed
    // reader gives an error here rather than a signal.
    if (n <= 0) return;
    dados.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Hospedeiro::fecharEntrada() {
  if (entrada_ >= 0) ::close(entrada_);
  entrada_ = -1;
}

void Hospedeiro::fecharLeitorDaSaida() {
  if (saida_ >= 0) ::close(saida_);
  saida_ = -1;
}

std::string Hospedeiro::lerSaida(std::chrono::milliseconds limite) {
  std::string r;
  const auto prazo = std::chrono::steady_clock::now() + limite;
  while (saida_ >= 0) {
    const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(prazo - std::chrono::steady_clock::now());
    if (falta.count() <= 0) break;
    pollfd p{saida_, POLLIN, 0};
    // A time-out or an interrupted poll loops back to check the deadline again.
    if (::poll(&p, 1, static_cast<int>(falta.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(saida_, buf, sizeof buf);
    // End of file or a read error ends the read, and what was gathered so far is returned.
    if (n <= 0) break;
    r.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

int Hospedeiro::esperar(std::chrono::milliseconds limite) {
  // The status is cached once the child is reaped, because it can be reaped only once; with no
  // child the result is -1.
  if (status_ >= 0 || pid_ <= 0) return status_;
  const auto prazo = std::chrono::steady_clock::now() + limite;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= prazo) return -1;
    ::usleep(10000);
  }
}

std::string Sessao::pedir(std::string_view corpo) {
  h_.escrever(quadro(corpo));
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < prazo) {
    buffer_ += h_.lerSaida(std::chrono::milliseconds(50));
    const auto n = tamanhoAnunciado(buffer_);
    // Keeps reading in 50 ms slices until the 4-byte header and the whole body are in; for
    // example, a header announcing 10 needs 14 bytes.
    if (!n || buffer_.size() < 4 + std::size_t{*n}) continue;
    std::string r = buffer_.substr(4, *n);
    // Bytes past this frame stay in buffer_ for the next request.
    buffer_.erase(0, 4 + std::size_t{*n});
    return r;
  }
  return "";
}

int Sessao::terminar() {
  // The exit is awaited only after input is closed, so a host that ends at end of input can
  // finish.
  h_.fecharEntrada();
  return h_.esperar(std::chrono::seconds(30));
}

}  // namespace kov::teste
