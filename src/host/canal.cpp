// The standard streams as the message channel, on POSIX systems.
#include <signal.h>

#include "host/mensagem.h"

namespace kov::host {

void sinalDeCanoPadrao() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t cano;
  sigemptyset(&cano);
  sigaddset(&cano, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &cano, nullptr);
}

}  // namespace kov::host
