// The answer channel's watch: a thread polls the channel for a hang-up (never reading or
// writing it) until the watch ends, woken early through a pipe of its own.
#include "comum/vigia_canal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "comum/descritor.h"

namespace kov {

void CanalVigiado::vigiar(int fd, std::function<void()> aoCair) {
  fd_ = fd;
  aoCair_ = std::move(aoCair);
  vigiado_ = fd >= 0;
}

void CanalVigiado::cair() const {
  if (aoCair_) aoCair_();
}

bool CanalVigiado::conferir() const {
  if (!vigiado_) return false;
  pollfd fd{fd_, 0, 0};
  int r;
  do {
    r = ::poll(&fd, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r <= 0 || (fd.revents & (POLLERR | POLLHUP)) == 0) return false;
  if (vigiado_.exchange(false)) cair();
  return true;
}

struct Vigia::Estado {
  const CanalVigiado* canal = nullptr;
  Descritor pararL, pararE;
  std::function<void()> antes;
  std::once_flag caiu;
  std::thread fio;

  void cair() {
    std::call_once(caiu, [this] {
      if (antes) antes();
      canal->cair();
    });
  }
  // Whether the reader of the channel is gone, waiting at most `ms` (-1: for ever) or
  // until the other end of the stop pipe is written.
  bool canalCaiu(int ms) {
    for (;;) {
      pollfd fds[2] = {{canal->fd(), 0, 0}, {pararL.fd(), POLLIN, 0}};
      const int r = ::poll(fds, pararL.valido() ? 2 : 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      return (fds[0].revents & (POLLERR | POLLHUP)) != 0;
    }
  }
};

Vigia::Vigia(const CanalVigiado* canal, std::function<void()> antes) {
  if (canal == nullptr || !canal->vigiado()) return;
  auto e = std::make_unique<Estado>();
  e->canal = canal;
  e->antes = std::move(antes);
  // Both ends close-on-exec and numbered 3 or above, like every pipe of the host's.
  int p[2];
  if (::pipe(p) != 0) return;
  Descritor brutos[2] = {Descritor(p[0]), Descritor(p[1])};
  e->pararL = Descritor(::fcntl(p[0], F_DUPFD_CLOEXEC, 3));
  e->pararE = Descritor(::fcntl(p[1], F_DUPFD_CLOEXEC, 3));
  if (!e->pararL.valido() || !e->pararE.valido()) return;
  Estado* s = e.get();
  try {
    e->fio = std::thread([s] {
      if (s->canalCaiu(-1)) s->cair();
    });
  } catch (const std::system_error&) {
    return;  // no thread to be had: the wait goes unwatched
  }
  estado_ = std::move(e);
}

Vigia::~Vigia() {
  if (!estado_) return;
  const char um = 1;
  (void)!::write(estado_->pararE.fd(), &um, 1);
  estado_->fio.join();
  // The reader may have gone just as the wait ended: what follows must not start then.
  estado_->pararL.fechar();
  if (estado_->canalCaiu(0)) estado_->cair();
}

}  // namespace kov
