// Child processes are not how Windows shows this program's dialogs (the task dialog runs
// in this process), so of processo.h the Windows build has only the channel watch.
//
// The reader of the answer pipe cannot be seen from its writing end without writing to
// it; the browser closes both pipes together, so the watch looks at the request pipe:
// once its writer is gone, PeekNamedPipe reports the pipe broken.
#include <windows.h>
#include <io.h>

#include "dialogo/processo.h"
#include "dialogo/vigia_windows.h"

namespace kov::processo {
namespace {

struct Vigia {
  bool ativa = false;
  std::function<void()> aoCair;
};

Vigia& vigia() {
  static Vigia v;
  return v;
}

}  // namespace

void vigiarCanal(int, std::function<void()> aoCair) {
  vigia().ativa = true;
  vigia().aoCair = std::move(aoCair);
}

void encerrarFilho() {}

void conferirCanal() {
  Vigia& v = vigia();
  if (!v.ativa) return;
  const HANDLE entrada = ::GetStdHandle(STD_INPUT_HANDLE);
  if (entrada == nullptr || entrada == INVALID_HANDLE_VALUE || ::GetFileType(entrada) != FILE_TYPE_PIPE) return;
  DWORD disponivel = 0;
  if (::PeekNamedPipe(entrada, nullptr, 0, nullptr, &disponivel, nullptr)) return;
  const DWORD e = ::GetLastError();
  if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA) {
    v.ativa = false;
    if (v.aoCair) v.aoCair();
  }
}

}  // namespace kov::processo
