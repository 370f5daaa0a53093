// The PKCS#11 store: ties the NSS databases, the token modules and the scans together
// into listings (databases first, each certificate once) and the database look-up by hash.
#include "certstore/pkcs11/pkcs11_store.h"

#include "certstore/pkcs11/paths.h"
#include "certstore/pkcs11/store_impl.h"

namespace certstore::pkcs11 {

kov::Resultado<void> PKCS11Store::Impl::scanDatabases(std::vector<Copy>& out) {
  for (Database& d : databases.list()) d.lastCount = -1;
  auto m = databases.open();
  kov::Erro first;
  for (Database& d : databases.list()) {
    if (!d.present) continue;
    if (!m && d.error.empty()) d.error = m.error()->Error();
    if (!d.error.empty() && !first) first = kov::comContexto("NSS database " + shownPath(d.dir), kov::novoErro(d.error));
  }
  if (!m) return kov::falha(first);
  CK_FUNCTION_LIST* f = (*m)->f();
  for (Database& d : databases.list()) {
    if (!d.present || !d.error.empty()) continue;
    CK_TOKEN_INFO info{};
    const std::size_t before = out.size();
    kov::Resultado<void> r = databases.ready(d);
    if (!r) {
      // left out, and named below
    } else if (Rv rv = P11(f, C_GetTokenInfo, d.slot, &info); !rv.ok()) {
      r = kov::falha(rv.error(Origin::Database));
    } else {
      r = scanSlot(context(), *m, d.slot, info, out);
    }
    if (!r) {
      if (!first) first = kov::comContexto("NSS database " + shownPath(d.dir), r.error());
      continue;
    }
    d.lastCount = static_cast<int>(out.size() - before);
  }
  if (first) return kov::falha(first);
  return {};
}

PKCS11Store::PKCS11Store(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

PKCS11Store::~PKCS11Store() = default;

void PKCS11Store::Close() {
  impl_ = std::make_unique<Impl>(std::move(impl_->settings));
}

Result<std::vector<std::shared_ptr<Identity>>> PKCS11Store::Identities() {
  std::vector<Copy> copies;
  kov::Erro databaseError;
  impl_->cache->startListing();
  const ScanContext ctx = impl_->context();
  // The token modules start first, each on its own thread; the databases are read meanwhile.
  TokenModules::Pass pass = impl_->modules.start(
      [ctx](const std::shared_ptr<Module>& m, ModuleOutcome& o) { scanModule(ctx, m, o.found); });
  if (impl_->databases.any()) {
    const Job::Clock::time_point t0 = Job::Clock::now();
    auto r = impl_->scanDatabases(copies);
    if (!r) databaseError = r.error();
    impl_->databaseSeconds = secondsSince(t0);
  }
  for (ModuleRun& r : impl_->modules.finish(pass, true)) {
    for (Copy& a : r.outcome->found) copies.push_back(std::move(a));
  }
  impl_->cache->endListing();
  std::vector<std::shared_ptr<Identity>> out = mergeCopies(copies);
  if (out.empty() && databaseError) return kov::falha(databaseError);
  return out;
}

std::shared_ptr<Identity> PKCS11Store::FindIdentity(BytesVista sha1) {
  // The first database copy (in the listing's order) whose key shows is the one a
  // listing chooses whatever the tokens and the other databases hold (see mergeCopies),
  // so the token modules need not be asked. Anywhere else, the listing decides.
  if (!impl_->databases.any()) return nullptr;
  auto m = impl_->databases.open();
  if (!m) return nullptr;
  CK_FUNCTION_LIST* f = (*m)->f();
  for (Database& d : impl_->databases.list()) {
    if (!d.present || !d.error.empty()) continue;
    CK_TOKEN_INFO info{};
    if (!impl_->databases.ready(d) || !P11(f, C_GetTokenInfo, d.slot, &info).ok()) continue;
    if (auto id = findOnSlot(impl_->context(), *m, d.slot, info, sha1)) return id;
  }
  return nullptr;
}

Result<void> PKCS11Store::Import(BytesVista, const std::string&) {
  return kov::falha("import not supported: this store is read-only");
}

}  // namespace certstore::pkcs11
