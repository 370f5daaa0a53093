#pragma once
/// Pieces shared by the PKCS#11 store and its identities.
#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

#include "certstore/certstore.h"
#include "certstore/pkcs11/job.h"
#include "certstore/pkcs11/p11.h"
#include "comum/segredo.h"

namespace kov {
class ExecutorDialogo;
}

namespace certstore::pkcs11 {

/// A loaded and initialised PKCS#11 module; finalised when the last user lets go.
class Module {
 public:
  /// Softokn: NSS's software token, opened by hand. P11Kit: loaded by p11-kit (unmanaged),
  /// finalised by us only when we were the ones who initialised it.
  enum class Kind { Softokn, P11Kit };
  Module(Kind kind, CK_FUNCTION_LIST* f, std::string name, std::string path, Origin origin,
         bool initialisedHere = true);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  CK_FUNCTION_LIST* f() const { return f_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  Origin origin() const { return origin_; }
  /// Whether this module is finalised by us (we initialised it), not left to its loader.
  bool finalisedHere() const { return kind_ == Kind::Softokn || initialisedHere_; }

  /// The latest signing job given to this module (request thread only). While it runs,
  /// the module is still inside a call that missed its deadline and is given nothing new.
  std::shared_ptr<Job> signing;
  bool busy() const { return signing && !signing->finished(); }

 private:
  Kind kind_;
  CK_FUNCTION_LIST* f_;
  std::string name_;
  std::string path_;
  Origin origin_;
  bool initialisedHere_;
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
  /// certificate's issuer key alone (kov::CertificadoX509::chaveDoEmissor).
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

/// The system's trust anchors, read on first use and shared by every identity of a store.
class TrustAnchors {
 public:
  TrustAnchors() = default;
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;
  /// The store of anchors, or nullptr when OpenSSL cannot make one.
  X509_STORE* get();
  /// Whether the anchor folder may hold a certificate whose subject is `cert`'s issuer
  /// (true when that cannot be told without OpenSSL).
  bool mayHoldIssuerOf(const kov::CertificadoX509& cert) const;
  /// An anchor the store handed out in a chain, parsed once for every identity that
  /// shows it; nullptr when it does not parse.
  CertX509 parsed(X509* anchor);

 private:
  X509_STORE* store_ = nullptr;
  // The store keeps its anchors alive as long as it lives, so their addresses are keys.
  std::map<const X509*, CertX509> parsed_;
};

/// A blank-padded PKCS#11 text field without its padding (and without NULs some tokens use).
std::string trimmed(const unsigned char* s, std::size_t n);

/// Open session that is logged out (if we logged in) and closed on every way out.
class Session {
 public:
  Session() = default;
  Session(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h) : f_(f), h_(h) {}
  ~Session();
  Session(Session&& o) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  CK_SESSION_HANDLE handle() const { return h_; }
  void markLoggedIn() { loggedIn_ = true; }

 private:
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
  bool open_ = true;
  bool loggedIn_ = false;
};

/// Every object matching `tmpl` (one search).
kov::Resultado<std::vector<CK_OBJECT_HANDLE>> findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                                      CK_ATTRIBUTE* tmpl, CK_ULONG n, Origin origin);

/// Values of `types` on one object; an attribute the object lacks comes back empty.
/// Gives the call's outcome (e.g. CKR_OBJECT_HANDLE_INVALID for an object deleted meanwhile).
Rv readAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                  const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>& values);

/// Identity over a certificate on a token or in the database.
class P11Identity final : public Identity,
                         public Signer,
                         public ProviderNamer,
                         public BatchSigner,
                         public std::enable_shared_from_this<P11Identity> {
 public:
  P11Identity(std::shared_ptr<Slot> slot, CertX509 cert, Bytes id,
              std::shared_ptr<const std::vector<CertX509>> neighbours,
              std::shared_ptr<TrustAnchors> anchors, kov::ExecutorDialogo* dialogs);

  Result<CertX509> Certificate() override;
  Result<std::vector<CertX509>> CertificateChain() override;
  void Close() override;
  Result<void> Delete() override;
  Result<certstore::Signer*> Signer() override;

  PublicKey Public() override;
  Result<Bytes> Sign(RandomSource& random, BytesVista digest, const SignerOpts& opts) override;
  Result<std::vector<Bytes>> SignMany(const std::vector<Bytes>& digests, const SignerOpts& opts) override;

  std::string ProviderName() override;

  Origin origin() const { return origin_; }
  /// Where the key would be: the database, or one token (label and serial).
  std::string place() const;
  /// Another copy of the same certificate (on a token or in the database), tried in the
  /// order given when this copy finds no private key after logging in.
  void addAlternate(std::shared_ptr<P11Identity> other);

 private:
  // On the module's thread (the request waits with a deadline, see SignMany).
  Result<std::vector<Bytes>> signOnToken(const Slot& slot, const std::vector<Bytes>& digests, Hash hash);
  /// Logs the session in; a PIN typed for it stays in `pin` for the request.
  Result<void> logIn(Session& s, const CK_TOKEN_INFO& info, const Slot& slot, kov::Segredo& pin);
  /// The login a key with CKA_ALWAYS_AUTHENTICATE wants after each C_SignInit.
  Result<void> logInForKey(CK_SESSION_HANDLE h, const CK_TOKEN_INFO& info, const Slot& slot, kov::Segredo& pin);
  /// A certificate of the built chain as already parsed (see the definition).
  CertX509 chainMember(X509* x, const std::vector<CertX509>& candidates);
  Result<std::vector<Bytes>> signHere(const std::vector<Bytes>& digests, const SignerOpts& opts);

  std::shared_ptr<Slot> slot_;  // nullptr after Close
  CertX509 cert_;
  Bytes id_;
  std::shared_ptr<const std::vector<CertX509>> neighbours_;
  std::shared_ptr<TrustAnchors> anchors_;
  kov::ExecutorDialogo* dialogs_;
  std::optional<std::vector<CertX509>> chain_;
  Origin origin_;
  std::string provider_;
  std::vector<std::shared_ptr<P11Identity>> alternates_;
};

}  // namespace certstore::pkcs11
