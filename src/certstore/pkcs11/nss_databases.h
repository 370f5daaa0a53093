#pragma once
/// NSS databases: each one a read-only slot of NSS's software token, which is loaded by
/// hand (one per process) with the parameters that open them all.
#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

#include "certstore/pkcs11/module.h"
#include "certstore/pkcs11/pkcs11_store.h"

namespace certstore::pkcs11 {

/// One NSS database the store reads, as a slot of the software token.
struct Database {
  std::string dir;
  std::string name;
  std::string foundIn;
  bool present = false;      ///< cert9.db there when the store was made
  std::string error;         ///< why it cannot be read
  bool usable = false;       ///< present, in a folder NSS can be given
  CK_SLOT_ID slot = 0;       ///< its slot, once the software token is open
  int number = -1;           ///< its place among the databases the token opens
  std::string label;         ///< its token's label (unique when databases share slots)
  int lastCount = -1;        ///< identities the latest listing found in it
};

/// The databases of a store: `databaseDir` first, then those among the sources, each
/// folder once.
class NssDatabases {
 public:
  explicit NssDatabases(const Settings& settings);
  ~NssDatabases();
  /// Whether any database is there to be opened.
  bool any() const;
  /// The software token over every database that opens; opened once, then kept.
  kov::Resultado<std::shared_ptr<Module>> open();
  /// Makes `d`'s slot hold it (databases beyond the slots there are share them); once
  /// open. A database that cannot be opened keeps the reason in its `error`.
  kov::Resultado<void> ready(Database& d);
  /// Which database each slot of the live token holds.
  struct SlotTable;
  std::vector<Database>& list() { return list_; }
  const std::vector<Database>& list() const { return list_; }

 private:
  std::string softoknPath_;
  std::shared_ptr<Module> module_;
  std::shared_ptr<SlotTable> table_;
  std::vector<Database> list_;
};

}  // namespace certstore::pkcs11
