// The Linux default store: the user's NSS database, the tokens p11-kit knows, and every
// source the browsers would use (their module lists, Firefox's profiles, makers' modules).
#include <algorithm>
#include <utility>

#include "certstore/certstore.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "comum/pasta_pessoal.h"

namespace certstore {
namespace pkcs11 {

Settings DefaultSettings(std::shared_ptr<PinSource> pins, const kov::CanalVigiado* watch) {
  Settings s;
  const std::string home = kov::pastaPessoal();
  SourceSearch search = SearchSources(DefaultSourcePlaces());
  // The search leaves out a database whose files are no regular files; so does the store.
  const std::string nssdb = home.empty() ? "" : home + "/.pki/nssdb";
  const bool leftOut = std::any_of(search.skipped.begin(), search.skipped.end(),
                                   [&](const SkippedSource& f) { return f.path == nssdb; });
  if (!leftOut) s.databaseDir = nssdb;
  s.softoknPath = FindSoftokn();
  s.registeredModules = true;
  s.sources = std::move(search.sources);
  s.pins = std::move(pins);
  s.watch = watch;
  return s;
}

}  // namespace pkcs11

std::shared_ptr<Store> OpenDefaultStore(std::shared_ptr<PinSource> pins, const kov::CanalVigiado* watch) {
  return std::make_shared<pkcs11::PKCS11Store>(pkcs11::DefaultSettings(std::move(pins), watch));
}

}  // namespace certstore
