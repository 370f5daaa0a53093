#include "registro/registro.h"

namespace kov {

// An installer run by an administrator registers the host for every user of the Mac in
// the browsers' folders under /Library: Chrome (every channel) and Edge each in their
// vendor's folder, Chromium under Application Support. The browsers pre-register
// extensions elsewhere on macOS (managed preferences), so there is no folder of those.
const PastasSistema& pastasSistema() {
  static const PastasSistema p{
      {
          "/Library/Google/Chrome/NativeMessagingHosts",
          "/Library/Application Support/Chromium/NativeMessagingHosts",
          "/Library/Microsoft/Edge/NativeMessagingHosts",
      },
      {},
  };
  return p;
}

}  // namespace kov
