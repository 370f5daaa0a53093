// The standard streams as the message channel, on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/fluxo.h"
#include "host/mensagem.h"

namespace kov::host {

void sinalDeCanoPadrao() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t cano;
  sigemptyset(&cano);
  sigaddset(&cano, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &cano, nullptr);
}

int guardarCanal() {
  const int guardado = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (guardado < 0) return STDOUT_FILENO;
  // Opened before fd 1 is given up: a closed standard stream must never be taken by the
  // next file a library opens.
  const int nulo = ::open("/dev/null", O_RDWR);
  if (nulo < 0) {
    ::close(guardado);
    return STDOUT_FILENO;
  }
  // dup2 replaces at once or not at all: when it fails, fd 1 is still the channel.
  const bool trocado = ::dup2(nulo, STDOUT_FILENO) >= 0;
  if (trocado) (void)::dup2(nulo, STDERR_FILENO);
  if (nulo > STDERR_FILENO) ::close(nulo);
  if (trocado) return guardado;
  ::close(guardado);
  return STDOUT_FILENO;
}

Resultado<void> SaidaFd::escreverPartes(std::span<const BytesVista> partes) {
  constexpr std::size_t kMaximo = 8;
  if (partes.size() > kMaximo) return Saida::escreverPartes(partes);
  iovec v[kMaximo];
  std::size_t n = 0;
  for (BytesVista p : partes) {
    if (!p.empty()) v[n++] = iovec{const_cast<std::uint8_t*>(p.data()), p.size()};
  }
  std::size_t i = 0;
  while (i < n) {
    ssize_t escritos = ::writev(fd_, v + i, static_cast<int>(n - i));
    if (escritos < 0) {
      if (errno == EINTR) continue;
      return falha(std::string("write: ") + std::strerror(errno));
    }
    if (escritos == 0) return falha("write: nenhum byte aceito");
    // A partial write goes on from where it stopped.
    auto resto = static_cast<std::size_t>(escritos);
    while (i < n && resto >= v[i].iov_len) resto -= v[i++].iov_len;
    if (i < n) {
      v[i].iov_base = static_cast<std::uint8_t*>(v[i].iov_base) + resto;
      v[i].iov_len -= resto;
    }
  }
  return {};
}

}  // namespace kov::host
