// Child processes are not how Windows shows this program's dialogs (the task dialog runs
// in this process), so of processo.h the Windows build has only the channel watch.
//
// The reader of the answer pipe cannot be seen from its writing end without writing to
// it; the browser closes both pipes together, so the watch looks at the request pipe:
// once its writer is gone, PeekNamedPipe reports the pipe broken.
#include <windows.h>

#include <atomic>
#include <thread>

#include "dialogo/processo.h"
#include "dialogo/vigia_windows.h"

namespace kov::processo {
namespace {

struct Canal {
  std::atomic<bool> ativa{false};
  std::function<void()> aoCair;  // set once, before any watch starts
};

Canal& canal() {
  static Canal c;
  return c;
}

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

void vigiarCanal(int, std::function<void()> aoCair) {
  canal().aoCair = std::move(aoCair);
  canal().ativa = true;
}

void encerrarFilho() {}

void conferirCanal() {
  Canal& c = canal();
  if (!c.ativa || !canalCaiu()) return;
  if (c.ativa.exchange(false) && c.aoCair) c.aoCair();
}

struct Vigia::Estado {
  std::atomic<bool> parar{false};
  std::thread fio;
};

Vigia::Vigia(std::function<void()> antes) : estado_(std::make_unique<Estado>()) {
  if (!canal().ativa) return;
  estado_->fio = std::thread([e = estado_.get(), antes = std::move(antes)] {
    while (!e->parar) {
      if (canalCaiu()) {
        if (antes) antes();
        conferirCanal();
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
  conferirCanal();
}

}  // namespace kov::processo
