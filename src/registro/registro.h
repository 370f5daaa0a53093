#pragma once
/// Registration of the host with the Chromium-family browsers.
#include <string>
#include <utility>
#include <vector>

#include "comum/erro.h"

namespace kov {

/// Name of the native-messaging host.
inline constexpr const char* hostNativo = "br.com.kovpdf.assinador";

/// Writes the manifests (and, unless "--sem-extensao", the external-extension file).
Resultado<void> instalar(const std::vector<std::string>& args);
/// Removes the manifests that point at this executable; never reports an error.
Resultado<void> desinstalar();
/// Absolute, link-resolved path of the running executable.
Resultado<std::string> executavel();
/// Browser folders of this platform: (always used, used only when present).
std::pair<std::vector<std::string>, std::vector<std::string>> pastasNavegadores();
/// Manifest paths of this platform, in browser order.
std::vector<std::string> manifestosNavegadores();

}  // namespace kov
