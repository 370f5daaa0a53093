#include "registro/registro.h"

namespace kov {

// The macOS build is installed per user; there is no system-wide registration.
const PastasSistema& pastasSistema() {
  static const PastasSistema p;
  return p;
}

}  // namespace kov
