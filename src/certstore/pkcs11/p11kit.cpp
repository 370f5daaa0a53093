/*
 * Loads the p11-kit shared library at run time with dlopen and fills a table of its function
 * pointers, so nothing here links against p11-kit directly. OpenP11Kit tries every symbol through
 * lookUp and fails if any is absent. p11kit() keeps one result for the whole process in a heap
 * object that is never freed, so every caller gets the same table or the same error.
 * RegistryFolders and AnyRegistration let a caller check whether any module registration exists
 * before paying for that load.
 */
#include "certstore/pkcs11/p11kit.h"

#include <dirent.h>
#include <dlfcn.h>

#include <memory>
#include <string>

namespace certstore::pkcs11 {

namespace {

// Assigns the pointer even when the lookup fails, and records a name in `missing` only while it is
// still empty, so the error names the first symbol that was absent.
template <class Fn>
bool lookUp(void* h, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(dlsym(h, name));
  if (fn == nullptr && missing.empty()) missing = name;
  return fn != nullptr;
}

}  // namespace

kov::Resultado<P11Kit> OpenP11Kit(const char* library) {
  // Never closed: p11-kit keeps the modules it loaded, and their threads, for the process.
  void* h = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    return kov::falha(std::string("p11-kit: ") + (e ? e : library));
  }
  P11Kit k{};
  std::string missing;
  lookUp(h, "p11_kit_be_quiet", k.be_quiet, missing);
  lookUp(h, "p11_kit_message", k.message, missing);
  lookUp(h, "p11_kit_modules_load", k.modules_load, missing);
  lookUp(h, "p11_kit_modules_load_and_initialize", k.modules_load_and_initialize, missing);
  lookUp(h, "p11_kit_modules_finalize_and_release", k.modules_finalize_and_release, missing);
  lookUp(h, "p11_kit_module_load", k.module_load, missing);
  lookUp(h, "p11_kit_module_initialize", k.module_initialize, missing);
  lookUp(h, "p11_kit_module_finalize", k.module_finalize, missing);
  lookUp(h, "p11_kit_module_release", k.module_release, missing);
  lookUp(h, "p11_kit_module_get_name", k.module_get_name, missing);
  lookUp(h, "p11_kit_module_get_filename", k.module_get_filename, missing);
  lookUp(h, "p11_kit_config_option", k.config_option, missing);
  // Checked only after every lookup has run, so a library lacking several functions is reported by
  // the first of them in table order.
  if (!missing.empty()) {
    dlclose(h);
    return kov::falha(std::string("p11-kit: ") + library + " has no " + missing);
  }
  return k;
}

// The function-local static is initialised once even when threads race, so the library is opened
// at most once.
kov::Resultado<const P11Kit*> p11kit() {
  // Never destroyed: modules released during exit still reach p11-kit through it.
  static const auto* const opened = new kov::Resultado<P11Kit>(OpenP11Kit("libp11-kit.so.0"));
  if (!*opened) return kov::falha(opened->error());
  return &**opened;
}

std::vector<std::string> RegistryFolders(const std::string& home) {
  std::vector<std::string> f = {"/etc/pkcs11/modules", "/usr/share/p11-kit/modules"};
  if (!home.empty()) f.push_back(home + "/.config/pkcs11/modules");
  return f;
}

bool AnyRegistration(const std::vector<std::string>& folders) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  for (const std::string& folder : folders) {
    std::unique_ptr<DIR, CloseDir> d(::opendir(folder.c_str()));
    if (!d) continue;  // absent (or unreadable, which p11-kit skips as well)
    while (const dirent* e = ::readdir(d.get())) {
      // Skips ".", ".." and hidden entries; the first other entry of any folder is enough, so
      // later folders are not opened.
      if (e->d_name[0] != '.') return true;
    }
  }
  return false;
}

}  // namespace certstore::pkcs11
