#pragma once
/// The Chromium-family browsers that run in a sandbox (snap, Flatpak). Such a browser reads
/// host manifests only inside its own app folder and runs the host it starts inside the
/// sandbox, where the PKCS#11 modules, pcscd and the dialogs are out of reach. So each one
/// gets a copy of the static entry program as its relay, with a manifest naming that copy,
/// and a socket folder inside the app folder, served by the user's socket-activated
/// service, which runs the ordinary host outside. Nothing of the sandbox is loosened.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kov {

/// File name of the relay's copy in a sandboxed browser's host folder (the entry program
/// takes that role by this name).
inline constexpr std::string_view kNomeRetransmissor = "kov-assinador-retransmissor";
/// Folder of the socket, inside the browser's app folder.
inline constexpr std::string_view kPastaSoquete = "kov-assinador";
/// The socket's file name in that folder.
inline constexpr std::string_view kNomeSoquete = "soquete";

/// A sandboxed browser found in the home folder.
struct NavegadorIsolado {
  std::string nome;   ///< the name a person knows it by
  std::string app;    ///< its app folder, which the sandbox sees at the same path
  std::string hosts;  ///< its native-messaging host folder, inside `app`
};

/// The sandboxed browsers whose folder exists under `casa`, in a fixed order.
std::vector<NavegadorIsolado> navegadoresIsolados(const std::string& casa);

/// The relay's copy in the browser's host folder.
std::string caminhoRetransmissor(const NavegadorIsolado& n);
/// The socket's folder (mode 0700) inside the app folder.
std::string pastaSoquete(const NavegadorIsolado& n);

/// The user's socket unit (a template: its instance is the app folder's path under the
/// home folder, escaped as systemd escapes paths) and the service each connection starts.
inline constexpr std::string_view kUnidadeSoquete = "kov-assinador-retransmissor@.socket";
inline constexpr std::string_view kUnidadeServico = "kov-assinador-retransmissor@.service";
/// Where a package puts user units.
inline constexpr std::string_view kPastaUnidadesPacote = "/usr/lib/systemd/user";

/// `caminho` escaped as `systemd-escape --path` does.
std::string escaparCaminhoSystemd(std::string_view caminho);
/// The socket unit's instance that serves `n` ("kov-assinador-retransmissor@<...>.socket").
std::string unidadeDoNavegador(const std::string& casa, const NavegadorIsolado& n);
/// The socket unit's text (the same for every executable).
std::string documentoUnidadeSoquete();
/// The service unit's text for the host at `exe`.
std::string documentoUnidadeServico(const std::string& exe);

/// The package's per-user setup: a user service, wanted by every user's default.target
/// through a link the package ships beside it (so removing the package leaves no
/// enablement behind), that runs `instalar --so-isolados` at each login, so a sandboxed
/// browser installed later is served too.
inline constexpr std::string_view kUnidadePreparo = "kov-assinador-isolados.service";
/// The user units a package installs in kPastaUnidadesPacote for the host at `exe`, each as
/// (file name, text).
std::vector<std::pair<std::string, std::string>> unidadesPacote(const std::string& exe);

/// Runs `systemctl --user` with the given arguments; true when it succeeded.
using Systemctl = std::function<bool(const std::vector<std::string>&)>;
/// The real `systemctl --user`, its output discarded.
Systemctl systemctlPadrao();

/// Puts the relay of the entry program `exe` (admitting `ids`) in place for every
/// sandboxed browser under `casa` and enables its socket through `systemctl` (nothing
/// when empty or the user manager does not answer); gives one line per browser for the
/// person: what was done, or why it could not be, and what to do.
std::vector<std::string> instalarIsolados(const std::string& casa, const std::string& exe,
                                          const std::vector<std::string>& ids, const Systemctl& systemctl);
/// Takes away what instalarIsolados made for `exe`: the sockets, the relays and their
/// manifests, the socket folders and this user's units of that executable.
void desinstalarIsolados(const std::string& casa, const std::string& exe, const Systemctl& systemctl);
/// One line per sandboxed browser under `casa`: whether the relay is in place for `exe`,
/// whether its socket is served, and what the person can do.
std::vector<std::string> relatorioIsolados(const std::string& casa, const std::string& exe,
                                           const Systemctl& systemctl);
/// relatorioIsolados for the person running this program, through the system's service
/// manager; empty where there are no sandboxed browsers of that kind.
std::vector<std::string> relatorioIsoladosDoUsuario(const std::string& exe);

}  // namespace kov
