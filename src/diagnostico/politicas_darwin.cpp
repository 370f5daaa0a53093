// On macOS the browsers' policies come as managed preferences (configuration profiles),
// which this build does not read: the report says only what the registration shows.
#include <filesystem>
#include <system_error>

#include "diagnostico/politicas.h"
#include "registro/registro.h"

namespace kov {

std::vector<PoliticasNavegador> lerPoliticas() { return {}; }

bool registradoParaTodos() {
  std::error_code ec;
  for (const std::string& m : manifestosSistema()) {
    if (std::filesystem::exists(m, ec)) return true;
  }
  return false;
}

}  // namespace kov
