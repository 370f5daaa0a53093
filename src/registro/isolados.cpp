// Sandboxed browsers where there are none of the Linux kind (macOS, Windows).
#include "registro/isolados.h"

namespace kov {

// Each stub gives an empty result, so installing, removing and reporting do nothing and produce no
// lines on these systems.
std::vector<NavegadorIsolado> navegadoresIsolados(const std::string&) { return {}; }
// The empty std::function would throw if called; the Linux code tests a Systemctl before each use,
// and these stubs never call it.
Systemctl systemctlPadrao() { return {}; }
std::vector<std::pair<std::string, std::string>> unidadesPacote(const std::string&) { return {}; }
std::vector<std::string> instalarIsolados(const std::string&, const std::string&, const std::vector<std::string>&,
                                          const Systemctl&) {
  return {};
}
void desinstalarIsolados(const std::string&, const std::string&, const Systemctl&) {}
std::vector<std::string> relatorioIsolados(const std::string&, const std::string&, const Systemctl&) { return {}; }
std::vector<std::string> relatorioIsoladosDoUsuario(const std::string&) { return {}; }

}  // namespace kov
