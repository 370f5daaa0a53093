#pragma once
/// Keychain / token access library: stores of signing identities and their signers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "comum/bytes.h"
#include "comum/erro.h"
#include "comum/cripto/certificado_x509.h"

namespace kov {
class CanalVigiado;
}

namespace certstore {

class PinSource;

using kov::Bytes;
using kov::BytesVista;
using kov::CertX509;
using kov::Erro;
template <class T>
using Result = kov::Resultado<T>;

/// Hash functions a signer's options can name.
enum class Hash {
  MD4, MD5, SHA1, SHA224, SHA256, SHA384, SHA512, MD5SHA1, RIPEMD160,
  SHA3_224, SHA3_256, SHA3_384, SHA3_512, SHA512_224, SHA512_256,
  BLAKE2s_256, BLAKE2b_256, BLAKE2b_384, BLAKE2b_512,
  Unknown,  ///< stands for any value outside the list (a caller's programming error)
};
/// Digest length of `h` in bytes, or -1 for an unknown hash.
int DigestSize(Hash h);

/// Signing options.
struct SignerOpts {
  Hash hash = Hash::SHA256;
};

/// Source of random bytes (signers of this library do not use it).
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void Read(std::uint8_t* buf, std::size_t n) = 0;
};
/// The system's cryptographic random source.
RandomSource& SystemRandom();

/// Frees a public key handed out by a signer.
struct FreePublicKey {
  void operator()(EVP_PKEY* k) const;
};
/// A public key with a reference of its own: it stays valid whatever its signer does next.
using PublicKey = std::unique_ptr<EVP_PKEY, FreePublicKey>;
/// A reference of its own on the public key of `c` (empty for no certificate or key).
PublicKey ownPublicKey(const CertX509& c);

/// Signs digests with one private key.
class Signer {
 public:
  virtual ~Signer() = default;
  /// The public key, owned by the caller, or empty.
  virtual PublicKey Public() = 0;
  virtual Result<Bytes> Sign(RandomSource& random, BytesVista digest, const SignerOpts& opts) = 0;
};

/// A certificate with its private key.
class Identity {
 public:
  virtual ~Identity() = default;
  virtual Result<CertX509> Certificate() = 0;
  virtual Result<std::vector<CertX509>> CertificateChain() = 0;
  virtual void Close() = 0;
  virtual Result<void> Delete() = 0;
  /// A signer for this identity's key; valid while the identity lives.
  virtual Result<certstore::Signer*> Signer() = 0;
};

/// Optional capability of an identity (or of its signer): sign a batch of digests after
/// asking once. A key behind a login (a token PIN, a database password) offers it; callers
/// look for it with dynamic_cast and fall back to one Sign per digest when it is absent.
class BatchSigner {
 public:
  virtual ~BatchSigner() = default;
  /// Signs every digest in order; at the first failure only the error is given.
  virtual Result<std::vector<Bytes>> SignMany(const std::vector<Bytes>& digests, const SignerOpts& opts) = 0;
};

/// Optional capability of an identity: display name of the key's provider.
class ProviderNamer {
 public:
  virtual ~ProviderNamer() = default;
  virtual std::string ProviderName() = 0;
};

/// Optional capability of a store: the identity of one certificate, found by the SHA-1 of
/// its DER without making the others. It is the identity Identities() would give for that
/// certificate; nullptr when this quick way cannot tell for sure (then list the store).
class IdentityFinder {
 public:
  virtual ~IdentityFinder() = default;
  virtual std::shared_ptr<Identity> FindIdentity(BytesVista sha1) = 0;
};

/// Optional capability of an identity whose platform shows its own prompts (Windows' PIN
/// entry): the window they belong to, a handle of the browser's (0: none).
class PromptParent {
 public:
  virtual ~PromptParent() = default;
  virtual void SetPromptParent(std::uintptr_t window) = 0;
};

/// A store of identities.
class Store {
 public:
  virtual ~Store() = default;
  virtual void Close() = 0;
  /// Every identity, each certificate once; the caller owns them.
  virtual Result<std::vector<std::shared_ptr<Identity>>> Identities() = 0;
  virtual Result<void> Import(BytesVista data, const std::string& password) = 0;
};

/// The store this platform signs with (the keychain on macOS; the user's NSS database and
/// PKCS#11 tokens on Linux). Opening makes no call into the platform yet. `pins` asks
/// for PINs and passwords where the store itself must ask (Linux); the keychain asks on
/// its own. nullptr: never asks. `watch` is the host's answer channel, watched while a
/// card's keypad waits (nullptr: none).
std::shared_ptr<Store> OpenDefaultStore(std::shared_ptr<PinSource> pins, const kov::CanalVigiado* watch);

}  // namespace certstore
