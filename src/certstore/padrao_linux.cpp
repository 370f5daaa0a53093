// The Linux default store: the user's NSS database and the tokens p11-kit knows.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "certstore/certstore.h"
#include "certstore/pkcs11/pkcs11_store.h"

namespace certstore {
namespace pkcs11 {

std::string HomeDir() {
  // The same answer every program gives: HOME when it is usable, else the user's entry.
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  long tam = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(tam > 0 ? static_cast<std::size_t>(tam) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return "";
}

Settings DefaultSettings(kov::ExecutorDialogo* dialogs) {
  Settings s;
  std::string home = HomeDir();
  if (!home.empty()) s.databaseDir = home + "/.pki/nssdb";
  s.softoknPath = FindSoftokn();
  s.registeredModules = true;
  s.dialogs = dialogs;
  return s;
}

}  // namespace pkcs11

std::shared_ptr<Store> OpenDefaultStore(kov::ExecutorDialogo* dialogs) {
  return std::make_shared<pkcs11::PKCS11Store>(pkcs11::DefaultSettings(dialogs));
}

}  // namespace certstore
