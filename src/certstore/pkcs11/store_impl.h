#pragma once
/// What a PKCS#11 store holds: its settings, the databases, the token modules and what
/// every listing shares. Seen by the store and by its survey only.
#include <memory>
#include <utility>
#include <vector>

#include "certstore/pkcs11/anchors.h"
#include "certstore/pkcs11/modules.h"
#include "certstore/pkcs11/nss_databases.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "certstore/pkcs11/scan.h"

namespace certstore::pkcs11 {

struct PKCS11Store::Impl {
  explicit Impl(Settings s) : settings(std::move(s)), databases(settings), modules(settings) {}

  Settings settings;
  std::shared_ptr<TrustAnchors> anchors = std::make_shared<TrustAnchors>();
  std::shared_ptr<ParseCache> cache = std::make_shared<ParseCache>();
  NssDatabases databases;  // settings.databaseDir first, then the sources' ones
  double databaseSeconds = -1;
  // Declared after the databases: the token modules are let go of before NSS's token.
  TokenModules modules;

  ScanContext context() const { return ScanContext{cache, anchors, settings.pins, settings.watch}; }
  /// Every database's identities; gives the error of the first database that failed.
  kov::Resultado<void> scanDatabases(std::vector<Copy>& out);
};

}  // namespace certstore::pkcs11
