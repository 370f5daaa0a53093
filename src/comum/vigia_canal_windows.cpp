// The answer channel's watch on Windows. The reader of the answer pipe cannot be seen from
// its writing end without writing to it; the browser closes both pipes together, so the
// watch looks at the request pipe: once its writer is gone, PeekNamedPipe reports the
// pipe broken.
#include <windows.h>

#include <thread>
#include <utility>

#include "comum/vigia_canal.h"

namespace kov {
namespace {

// Whether the browser has gone: the request pipe's writer is closed.
bool canalCaiu() {
  const HANDLE entrada = ::GetStdHandle(STD_INPUT_HANDLE);
  if (entrada == nullptr || entrada == INVALID_HANDLE_VALUE || ::GetFileType(entrada) != FILE_TYPE_PIPE) {
    return false;
  }
  DWORD disponivel = 0;
  if (::PeekNamedPipe(entrada, nullptr, 0, nullptr, &disponivel, nullptr)) return false;
  const DWORD e = ::GetLastError();
  return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA;
}

}  // namespace

void CanalVigiado::vigiar(int fd, std::function<void()> aoCair) {
  fd_ = fd;
  aoCair_ = std::move(aoCair);
  vigiado_ = true;
}

void CanalVigiado::cair() const {
  if (aoCair_) aoCair_();
}

bool CanalVigiado::conferir() const {
  if (!vigiado_ || !canalCaiu()) return false;
  if (vigiado_.exchange(false)) cair();
  return true;
}

struct Vigia::Estado {
  std::atomic<bool> parar{false};
  const CanalVigiado* canal = nullptr;
  std::thread fio;
};

Vigia::Vigia(const CanalVigiado* canal, std::function<void()> antes) : estado_(std::make_unique<Estado>()) {
  estado_->canal = canal;
  if (canal == nullptr || !canal->vigiado()) return;
  estado_->fio = std::thread([e = estado_.get(), antes = std::move(antes)] {
    while (!e->parar) {
      if (canalCaiu()) {
        if (antes) antes();
        e->canal->conferir();
        return;
      }
      ::Sleep(100);
    }
  });
}

Vigia::~Vigia() {
  estado_->parar = true;
  if (estado_->fio.joinable()) estado_->fio.join();
  // A reader found gone at this moment still counts.
  if (estado_->canal != nullptr) estado_->canal->conferir();
}

}  // namespace kov
