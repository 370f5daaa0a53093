#pragma once
/// p11-kit, opened at the first call that needs it. A request that lists no token (ping,
/// version, the update actions) then never pays for loading it and its dependencies.
#include <p11-kit/p11-kit.h>

#include <string>
#include <vector>

#include "comum/erro.h"

namespace certstore::pkcs11 {

/// The p11-kit functions the store uses; every pointer is set once the library is open.
struct P11Kit {
  decltype(&p11_kit_be_quiet) be_quiet;
  decltype(&p11_kit_message) message;
  decltype(&p11_kit_modules_load) modules_load;
  decltype(&p11_kit_modules_load_and_initialize) modules_load_and_initialize;
  decltype(&p11_kit_modules_finalize_and_release) modules_finalize_and_release;
  decltype(&p11_kit_module_load) module_load;
  decltype(&p11_kit_module_initialize) module_initialize;
  decltype(&p11_kit_module_finalize) module_finalize;
  decltype(&p11_kit_module_release) module_release;
  decltype(&p11_kit_module_get_name) module_get_name;
  decltype(&p11_kit_module_get_filename) module_get_filename;
  decltype(&p11_kit_config_option) config_option;
};

/// Opens `library` and looks up every function of P11Kit; the error names what failed.
kov::Resultado<P11Kit> OpenP11Kit(const char* library);

/// The process's p11-kit (libp11-kit.so.0), opened on the first call and kept open; later
/// calls give the same table, or the same error.
kov::Resultado<const P11Kit*> p11kit();

/// The folders p11-kit reads module registrations from: the system's, the packages' and
/// the user's under `home` (left out when `home` is empty).
std::vector<std::string> RegistryFolders(const std::string& home);

/// Whether any of `folders` holds an entry that may register a module (anything but a
/// hidden one). With none, p11-kit would load nothing, so it is not loaded at all.
bool AnyRegistration(const std::vector<std::string>& folders);

}  // namespace certstore::pkcs11
