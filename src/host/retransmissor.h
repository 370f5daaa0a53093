#pragma once
/// The road between a browser that runs in a sandbox (snap, Flatpak) and the host outside
/// it. The browser starts a copy of the entry program inside its app folder, the relay;
/// the relay connects to a Unix socket in a folder of that app folder, served by the
/// user's socket-activated service, and passes the frames both ways. Before the frames it
/// sends the browser's origin as one frame. Each side makes sure the other runs as the
/// same user.
#include <optional>
#include <string>
#include <string_view>

#include "registro/isolados.h"

namespace kov::host {

// The relay's name and its socket's place are the registration's (registro/isolados.h).
using ::kov::kNomeRetransmissor;
using ::kov::kNomeSoquete;
using ::kov::kPastaSoquete;

/// Runs the relay for a program at `proprio` (its own path) started with `origem`, over
/// the descriptors `entrada` and `saida` of the browser; gives the exit status.
int retransmitir(const std::string& proprio, std::string_view origem, int entrada, int saida);

/// The service side: checks that the peer on the connection `fd` runs as this user and
/// reads the origin the relay sends first; nothing when either fails.
std::optional<std::string> receberOrigem(int fd);

/// Whether `origem` has the form a Chromium-family browser gives a host:
/// "chrome-extension://" followed by an extension ID and "/".
bool origemDeExtensao(std::string_view origem);

}  // namespace kov::host
