#pragma once
/// The Linux store: NSS databases (loaded through NSS's own PKCS#11 module) and every
/// PKCS#11 token of p11-kit's registry and of the sources it is given.
#include <memory>
#include <string>
#include <vector>

#include "certstore/certstore.h"
#include "certstore/pin_source.h"
#include "certstore/pkcs11/fontes_linux.h"

namespace kov {
class CanalVigiado;
}

namespace certstore::pkcs11 {

/// What the store loads; the product uses DefaultSettings(), tests point it elsewhere.
struct Settings {
  std::string databaseDir;               ///< NSS database folder (cert9.db inside); empty for none
  std::string softoknPath;               ///< NSS software token library; empty to look it up
  bool registeredModules = true;         ///< load the modules registered with p11-kit
  std::vector<std::string> modulePaths;  ///< further modules, loaded by path after those
  /// Further databases (opened read-only, after databaseDir) and modules (after
  /// modulePaths), each with where it was found; see FindSources().
  std::vector<Source> sources;
  std::shared_ptr<PinSource> pins;  ///< asks for PINs and passwords; nullptr: never asks
  /// The host's answer channel, watched while a token waits on the person; nullptr: none.
  const kov::CanalVigiado* watch = nullptr;
  /// Token modules run in this process instead of each in a child (the test helpers'
  /// scripted module, whose answers live in the calling program).
  bool modulesInProcess = false;
};

/// Settings for the user running this process: $HOME/.pki/nssdb, p11-kit's modules, the
/// sources FindSources() finds, PINs asked through `pins`, the channel `watch` watched.
Settings DefaultSettings(std::shared_ptr<PinSource> pins, const kov::CanalVigiado* watch);
/// Path of NSS's software token library in the usual library folders, or "" when absent.
std::string FindSoftokn();

/// One token as the diagnostics show it.
struct TokenReport {
  std::string label;
  std::string manufacturer;
  std::string model;
  std::string serial;
  unsigned long flags = 0;  ///< the token's CKF_* flags
  std::string sameAs;       ///< the module that already showed this token (same maker, model, serial)
};

/// One loaded (or failed) PKCS#11 module.
struct ModuleReport {
  std::string name;         ///< p11-kit name, or the file path
  std::string path;
  std::string description;  ///< manufacturer and library description
  bool trustPolicy = false; ///< a p11-kit trust module (never searched for identities)
  std::string error;        ///< why it could not be used; empty when fine
  std::vector<TokenReport> tokens;
  std::vector<std::string> foundIn;  ///< where it is registered ("p11-kit", "~/.pki/nssdb/pkcs11.txt")
  double listingSeconds = -1;  ///< what the last listing took in it; -1: not listed yet
  int certificates = -1;       ///< identities the last listing found in it; -1: none finished
};

/// One NSS database as the last listing saw it.
struct DatabaseReport {
  std::string dir;
  std::string name;     ///< "~/.pki/nssdb", "Firefox, perfil default-release"
  std::string foundIn;  ///< where it was learnt of
  bool found = false;   ///< cert9.db exists in dir
  std::string error;    ///< why it could not be read; empty when fine
  int certificates = -1;  ///< identities the last listing found in it; -1: not listed yet
};

/// What the store sees, without logging in anywhere.
struct Report {
  std::string databaseDir;
  bool databaseFound = false;   ///< cert9.db exists in databaseDir
  std::string databaseError;    ///< why the database could not be opened; empty when fine
  std::vector<DatabaseReport> databases;  ///< every database, databaseDir first
  double databaseSeconds = -1;  ///< what the last listing took in the databases; -1: not listed
  std::vector<ModuleReport> modules;  ///< the database module first (when found), then the others
};

/// Store over PKCS#11. Modules are loaded at the first call that needs them and kept for
/// the store's life; identities keep what they use alive after the store goes.
class PKCS11Store final : public Store, public IdentityFinder {
 public:
  explicit PKCS11Store(Settings settings);
  ~PKCS11Store() override;
  PKCS11Store(const PKCS11Store&) = delete;
  PKCS11Store& operator=(const PKCS11Store&) = delete;

  /// Lets go of the store's modules (identities already handed out keep theirs).
  void Close() override;
  /// Database identities first, then token identities; each certificate once.
  Result<std::vector<std::shared_ptr<Identity>>> Identities() override;
  /// The database's identity of a certificate whose key shows there without a login
  /// (then it is the one Identities() gives, whatever the tokens hold); nullptr otherwise.
  std::shared_ptr<Identity> FindIdentity(BytesVista sha1) override;
  /// Not offered: the store never writes.
  Result<void> Import(BytesVista data, const std::string& password) override;
  /// Sources, modules and tokens seen, with what the last listing found in each; never
  /// logs in.
  Report Survey();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Provider name of identities from the NSS database.
inline constexpr const char* kDatabaseProvider = "NSS (arquivo)";
/// Suffix of the provider name of token identities (after the token label).
inline constexpr const char* kTokenProviderSuffix = " (token ou cartão)";

}  // namespace certstore::pkcs11
