#pragma once
/// An identity over a certificate on a token or in an NSS database: its chain, its logins
/// and its signatures.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certstore/certstore.h"
#include "certstore/pin_source.h"
#include "certstore/pkcs11/anchors.h"
#include "certstore/pkcs11/module.h"
#include "certstore/pkcs11/session.h"
#include "comum/segredo.h"

namespace kov {
class CanalVigiado;
}

namespace certstore::pkcs11 {

/// Identity over a certificate on a token or in the database.
class P11Identity final : public Identity,
                         public Signer,
                         public ProviderNamer,
                         public BatchSigner,
                         public std::enable_shared_from_this<P11Identity> {
 public:
  P11Identity(std::shared_ptr<Slot> slot, CertX509 cert, Bytes id,
              std::shared_ptr<const std::vector<CertX509>> neighbours,
              std::shared_ptr<TrustAnchors> anchors, std::shared_ptr<PinSource> pins,
              const kov::CanalVigiado* watch);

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
  std::shared_ptr<PinSource> pins_;
  const kov::CanalVigiado* watch_;
  std::optional<std::vector<CertX509>> chain_;
  Origin origin_;
  std::string provider_;
  std::vector<std::shared_ptr<P11Identity>> alternates_;
};

}  // namespace certstore::pkcs11
