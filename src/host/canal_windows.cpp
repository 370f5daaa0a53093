// The standard streams as the message channel, on Windows: no broken-pipe signal exists
// there (a write to a reader that has gone fails, and the loop ends on that failure), but
// the C runtime opens them in text mode, where a 0x0A in a length prefix would gain a 0x0D
// on the way out and a 0x1A would end the input. Frames are bytes: binary mode.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "host/mensagem.h"

namespace kov::host {

void sinalDeCanoPadrao() {
  ::_setmode(_fileno(stdin), _O_BINARY);
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
}

// No gathered write here: the pieces are joined and written at once.
Resultado<void> SaidaFd::escreverPartes(std::span<const BytesVista> partes) { return Saida::escreverPartes(partes); }

}  // namespace kov::host
