#pragma once
/// The keychain store: identities found in the user's keychains and on tokens, their
/// certificates and chains, and signing with their keys through the Security framework.
#include <Security/Security.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certstore/apple/cf_ref.h"
#include "certstore/certstore.h"

namespace certstore {

/// Display names of the two providers.
inline constexpr const char* kTokenProvider = "Apple CryptoTokenKit (token ou cartão)";
inline constexpr const char* kKeychainProvider = "Apple Keychain (arquivo)";

/// The parsed certificate behind `c` (borrowed, not released).
Result<CertX509> exportCertRef(SecCertificateRef c);

/// One keychain identity; it is its own signer.
class MacIdentity final : public Identity, public certstore::Signer, public ProviderNamer {
 public:
  /// Takes a reference of its own on `ref` (borrowed); `token` starts false.
  static std::shared_ptr<MacIdentity> NewMacIdentity(SecIdentityRef ref);
  /// Releases whatever Close has not released yet.
  ~MacIdentity() override;

  Result<CertX509> Certificate() override;
  /// Built once by the trust engine (trusted or not), then served from memory.
  Result<std::vector<CertX509>> CertificateChain() override;
  /// Releases the identity, key and certificate references; a second call does nothing.
  void Close() override;
  /// Not supported: this system never changes the user's keychain.
  Result<void> Delete() override;
  /// Errors carrying a platform domain and code come wrapped in a kov::ErroMac.
  Result<certstore::Signer*> Signer() override;

  PublicKey Public() override;
  /// Errors carrying a platform domain and code come wrapped in a kov::ErroMac.
  Result<Bytes> Sign(RandomSource& random, BytesVista digest, const SignerOpts& opts) override;

  std::string ProviderName() override;

  /// Certificate reference, fetched on first need and kept.
  Result<SecCertificateRef> getCertRef();
  /// Private-key reference, fetched on first need and kept.
  Result<SecKeyRef> getKeyRef();
  /// The digest-signing algorithm for this identity's key type and `h`.
  Result<SecKeyAlgorithm> getAlgo(Hash h);

  /// True when found by the token search.
  bool token = false;

 private:
  MacIdentity() = default;
  CFRef<SecIdentityRef> ref_;
  CFRef<SecKeyRef> kref_;
  CFRef<SecCertificateRef> cref_;
  std::optional<CertX509> crt_;
  std::optional<std::vector<CertX509>> chain_;
};

/// The keychain store; stateless, every Identities call starts afresh.
class MacStore final : public Store {
 public:
  void Close() override {}
  /// Keychain identities first, then token ones, each certificate once.
  Result<std::vector<std::shared_ptr<Identity>>> Identities() override;
  /// Not supported: this system never changes the user's keychain.
  Result<void> Import(BytesVista data, const std::string& password) override;

  /// One search pass: the keychain (false) or the token access group (true).
  Result<std::vector<std::shared_ptr<MacIdentity>>> identities(bool token);
};

}  // namespace certstore
