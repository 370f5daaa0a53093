#pragma once
/// One loaded PKCS#11 module, and the tokens in its slots as a listing found them.
#include <p11-kit/pkcs11.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certstore/certstore.h"
#include "certstore/pkcs11/child_module.h"
#include "certstore/pkcs11/job.h"
#include "certstore/pkcs11/p11.h"

namespace certstore::pkcs11 {

/// A loaded and initialised PKCS#11 module; finalised when the last user lets go.
class Module {
 public:
  /// Softokn: NSS's software token, opened by hand. P11Kit: loaded by p11-kit (unmanaged),
  /// finalised by us only when we were the ones who initialised it.
  /// Child: run by a child process (child_module.h), called through its function list.
  enum class Kind { Softokn, P11Kit, Child };
  Module(Kind kind, CK_FUNCTION_LIST* f, std::string name, std::string path, Origin origin,
         bool initialisedHere = true);
  Module(std::shared_ptr<ChildModule> child, std::string name, std::string path, bool initialisedHere);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  CK_FUNCTION_LIST* f() const { return f_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  Origin origin() const { return origin_; }
  /// Whether this module is finalised by us (we initialised it), not left to its loader.
  bool finalisedHere() const { return kind_ == Kind::Softokn || initialisedHere_; }
  /// What ended this module's child (naming the call), or empty while it answers.
  std::string failure() const;
  bool failed() const;

  /// The latest signing job given to this module (request thread only). While it runs,
  /// the module is still inside a call that missed its deadline and is given nothing new.
  std::shared_ptr<Job> signing;
  bool busy() const { return signing && !signing->finished(); }

  /// Run before a request on slot `id` whose token `label` a listing saw: NSS's token,
  /// with more databases than slots, points the slot back at that database. Empty: none.
  std::function<kov::Resultado<void>(CK_SLOT_ID id, const std::string& label)> beforeUse;

 private:
  Kind kind_;
  CK_FUNCTION_LIST* f_;
  std::string name_;
  std::string path_;
  Origin origin_;
  bool initialisedHere_;
  std::shared_ptr<ChildModule> child_;
};

/// Chains of the identities of one token (or of the database), built once per issuer
/// and shared by every identity there.
struct ChainCache {
  std::mutex m;
  bool ready = false;
  /// Certificates there that OpenSSL may take as an issuer: the CAs, and any other whose
  /// subject names the issuer of a certificate there.
  std::vector<CertX509> candidates;
  /// Only when every candidate is a CA is the rest of a chain decided by its first
  /// certificate's issuer key alone (kov::CertificadoX509::ChaveDoEmissor).
  bool reusable = false;
  std::map<std::string, std::vector<CertX509>> tails;
};

/// A token in a slot of a module, as the listing found it.
struct Slot {
  std::shared_ptr<Module> module;
  CK_SLOT_ID id = 0;
  std::string label;   ///< without the blank padding
  std::string serial;  ///< without the blank padding
  Origin origin = Origin::Token;
  std::shared_ptr<ChainCache> chains = std::make_shared<ChainCache>();
};

}  // namespace certstore::pkcs11
