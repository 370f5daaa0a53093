// The survey `diagnostico` prints: the databases and modules a store sees, each module's
// own description and tokens, and what the last listing found in each; never logs in.
#include "certstore/pkcs11/survey.h"

#include <map>
#include <string>

#include "certstore/pkcs11/session.h"
#include "certstore/pkcs11/store_impl.h"

namespace certstore::pkcs11 {
namespace {

// Fills `error` only when the slot list itself fails, and then returns no tokens. A slot whose
// C_GetTokenInfo fails is skipped without a word, so a report can show fewer tokens than slots and
// still have no error. Each `sameAs` starts empty; markSameTokens fills it later.
std::vector<TokenReport> tokensOf(CK_FUNCTION_LIST* f, Origin o, std::string& error) {
  std::vector<TokenReport> r;
  auto ids = slotsOf(f, o);
  if (!ids) {
    error = ids.error()->Error();
    return r;
  }
  for (CK_SLOT_ID id : *ids) {
    CK_TOKEN_INFO info{};
    if (Rv rv = P11(f, C_GetTokenInfo, id, &info); !rv.ok()) continue;
    r.push_back(TokenReport{trimmed(info.label, sizeof info.label),
                            trimmed(info.manufacturerID, sizeof info.manufacturerID),
                            trimmed(info.model, sizeof info.model),
                            trimmed(info.serialNumber, sizeof info.serialNumber), info.flags, ""});
  }
  return r;
}

}  // namespace

ModuleReport reportOf(const Module& m, bool trust) {
  ModuleReport r;
  r.name = m.name();
  r.path = m.path();
  r.trustPolicy = trust;
  CK_INFO info{};
  // A failing C_GetInfo leaves the description empty, but the tokens are still asked for below.
  if (Rv rv = P11(m.f(), C_GetInfo, &info); rv.ok()) {
    r.description = trimmed(info.manufacturerID, sizeof info.manufacturerID);
    std::string d = trimmed(info.libraryDescription, sizeof info.libraryDescription);
    // The dash appears only when both parts are present: an empty maker with library text "X"
    // gives "X", and a maker "M" with no library text gives "M".
    if (!d.empty()) r.description += (r.description.empty() ? "" : " — ") + d;
  }
  r.tokens = tokensOf(m.f(), m.origin(), r.error);
  return r;
}

void markSameTokens(std::vector<ModuleReport>& modules) {
  std::map<std::string, std::string> tokensSeen;  // maker, model, serial -> first module
  for (ModuleReport& m : modules) {
    for (TokenReport& t : m.tokens) {
      // A token without a serial number is never marked, since maker and model alone cannot tell
      // two tokens apart.
      if (t.serial.empty()) continue;
      // The newlines keep fields from running together, so maker "AB" with model "C" never matches
      // maker "A" with model "BC". Modules are checked in vector order, so the earliest one keeps
      // the name. A token shown twice by the same module is marked with that module's own name.
      auto [it, added] = tokensSeen.emplace(t.manufacturer + '\n' + t.model + '\n' + t.serial, m.name);
      if (!added) t.sameAs = it->second;
    }
  }
}

Report PKCS11Store::Survey() {
  Report r;
  // The token modules' threads start before the database work, as in a listing, so both run at the
  // same time.
  TokenModules::Pass pass = impl_->modules.start([](const std::shared_ptr<Module>& m, ModuleOutcome& o) { o.report = reportOf(*m, false); });
  r.databaseDir = impl_->settings.databaseDir;
  if (impl_->databases.any()) {
    auto m = impl_->databases.open();
    if (m) {
      // The databases' module goes first in `modules`, ahead of every token module. markSameTokens
      // below never compares the two.
      r.modules.push_back(reportOf(**m, false));
    } else {
      for (Database& d : impl_->databases.list()) {
        // Each present database without an earlier error gets the open error, so its entry shows
        // why it was not read.
        if (d.present && d.error.empty()) d.error = m.error()->Error();
      }
    }
  }
  for (const Database& d : impl_->databases.list()) {
    r.databases.push_back(DatabaseReport{d.dir, d.name, d.foundIn, d.present, d.error, d.lastCount});
  }
  // The summary fields are filled only when the first database is the configured directory.
  if (!r.databases.empty() && r.databases.front().dir == r.databaseDir) {
    r.databaseFound = r.databases.front().found;
    r.databaseError = r.databases.front().error;
  }
  r.databaseSeconds = impl_->databaseSeconds;
  std::vector<ModuleRun> runs = impl_->modules.finish(pass, false);
  std::vector<ModuleReport> reports = impl_->modules.reports(runs);
  markSameTokens(reports);
  for (ModuleReport& m : reports) r.modules.push_back(std::move(m));
  return r;
}

}  // namespace certstore::pkcs11
