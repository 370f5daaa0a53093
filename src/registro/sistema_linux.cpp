#include "registro/registro.h"

namespace kov {

// Each browser reads system-wide hosts from one fixed folder: Chrome (every channel) from
// /etc/opt/chrome, Chromium-branded builds from /etc/chromium, Edge from /etc/opt/edge.
// Brave and Vivaldi have been packaged against several folders over the years; writing
// the same link into each of them costs nothing and reaches whichever the installed
// build reads (Vivaldi also reads Chrome's).
//
// Pre-registered extensions: Chrome reads /usr/share/google-chrome/extensions. Debian's
// Chromium reads /usr/share/chromium/extensions too, but its launcher also hands every
// entry of that folder to --load-extension, which shows "Failed to load extension" at
// every start for a file that is not an unpacked extension; the folder beside its
// executable (/usr/lib/chromium/extensions) is read the same way without that.
const PastasSistema& pastasSistema() {
  static const PastasSistema p{
      {
          "/etc/opt/chrome/native-messaging-hosts",
          "/etc/chromium/native-messaging-hosts",
          "/etc/opt/edge/native-messaging-hosts",
          "/etc/opt/brave/native-messaging-hosts",
          "/etc/brave/native-messaging-hosts",
          "/etc/opt/vivaldi/native-messaging-hosts",
      },
      {
          "/usr/share/google-chrome/extensions",
          "/usr/lib/chromium/extensions",
      },
  };
  return p;
}

}  // namespace kov
