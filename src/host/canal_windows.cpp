// The standard streams as the message channel, on Windows: no broken-pipe signal exists
// there (a write to a reader that has gone fails, and the loop ends on that failure), but
// the C runtime opens them in text mode, where a 0x0A in a length prefix would gain a 0x0D
// on the way out and a 0x1A would end the input. Frames are bytes: binary mode.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "host/fluxo.h"
#include "host/mensagem.h"

namespace kov::host {

void sinalDeCanoPadrao() {
  ::_setmode(_fileno(stdin), _O_BINARY);
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
}

int guardarCanal() {
  const int guardado = ::_dup(1);
  if (guardado < 0) return 1;
  ::_setmode(guardado, _O_BINARY);
  // A copy no child of ours inherits: the browser's pipe stays the host's alone.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(guardado)), HANDLE_FLAG_INHERIT, 0);
  const int nulo = ::_open("NUL", _O_RDWR | _O_BINARY);
  if (nulo < 0) {
    ::_close(guardado);
    return 1;
  }
  const bool trocado = ::_dup2(nulo, 1) == 0;
  if (trocado) (void)::_dup2(nulo, 2);
  if (nulo > 2) ::_close(nulo);
  if (trocado) return guardado;
  ::_close(guardado);
  return 1;
}

// No gathered write here: the pieces are joined and written at once.
Resultado<void> SaidaFd::escreverPartes(std::span<const BytesVista> partes) { return Saida::escreverPartes(partes); }

}  // namespace kov::host
