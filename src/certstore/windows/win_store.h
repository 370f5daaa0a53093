#pragma once
/// The Windows store: certificates of the current user's MY store that have a private key,
/// their chains, and signing through CNG (or a legacy CSP) with Windows' own PIN prompts.
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certstore/certstore.h"
#include "certstore/windows/functions.h"

namespace kov {
class CanalVigiado;
}

namespace certstore::windows {

/// Owner of one certificate context.
struct FreeContext {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
using Context = std::unique_ptr<const CERT_CONTEXT, FreeContext>;

/// A chain engine that builds from what is on this PC: URLs only from the cache, with a
/// short retrieval budget. Shared by a store and its identities.
using ChainEngine = std::shared_ptr<void>;

/// How long one call into a key provider that shows no window may take before the request
/// is answered without it.
inline constexpr std::chrono::seconds kProviderStepLimit{10};

/// Budget of the chain engine for any URL it still looks at (the cache's), in ms.
inline constexpr DWORD kChainUrlTimeoutMs = 2000;

/// One certificate of MY with its key; it is its own signer.
class WinIdentity final : public Identity,
                          public certstore::Signer,
                          public BatchSigner,
                          public ProviderNamer,
                          public PromptParent {
 public:
  /// Takes `ctx`; `provider` is the name of the key's provider; `watch` is the host's
  /// answer channel, watched while the key is used (nullptr: none).
  WinIdentity(const Functions& f, Context ctx, CertX509 cert, std::string provider, ChainEngine engine = nullptr,
              const kov::CanalVigiado* watch = nullptr);

  Result<CertX509> Certificate() override;
  /// Built once by the chain engine from what is on this PC (trusted or not), then served
  /// from memory.
  Result<std::vector<CertX509>> CertificateChain() override;
  void Close() override;
  /// Not supported: this system never changes the user's store.
  Result<void> Delete() override;
  Result<certstore::Signer*> Signer() override;

  PublicKey Public() override;
  /// RSA PKCS#1 v1.5 over a SHA-256 digest, as a batch of one.
  Result<Bytes> Sign(RandomSource& random, BytesVista digest, const SignerOpts& opts) override;
  /// RSA PKCS#1 v1.5 over SHA-256 digests with one acquisition of the key, so the
  /// provider asks for the PIN once. The work runs on a thread of its own: a call that
  /// cannot show a window and lasts longer than kProviderStepLimit ends the request (code
  /// SCARD_E_TIMEOUT), and a browser gone meanwhile ends it too; nothing is signed after
  /// that. Failures carry their Windows code (WindowsError).
  Result<std::vector<Bytes>> SignMany(const std::vector<Bytes>& digests, const SignerOpts& opts) override;

  std::string ProviderName() override { return provider_; }
  /// Windows' PIN prompt opens over this window (the browser's).
  void SetPromptParent(std::uintptr_t window) override { window_ = reinterpret_cast<HWND>(window); }

 private:
  const Functions& f_;
  Context ctx_;
  CertX509 cert_;
  std::string provider_;
  ChainEngine engine_;
  const kov::CanalVigiado* watch_;
  std::optional<std::vector<CertX509>> chain_;
  HWND window_ = nullptr;
};

/// The current user's MY store; every Identities call reads it afresh.
class WinStore final : public Store, public IdentityFinder {
 public:
  /// `watch`: the host's answer channel, watched while a key is used (nullptr: none).
  explicit WinStore(const Functions& f = systemFunctions(), const kov::CanalVigiado* watch = nullptr)
      : f_(f), watch_(watch) {}
  void Close() override {}
  /// Each certificate with a private key (a provider's key or a CNG key), once, in the
  /// store's order; certificates that cannot be parsed are left out.
  Result<std::vector<std::shared_ptr<Identity>>> Identities() override;
  /// The certificate of MY with this SHA-1 thumbprint and a private key, looked up by
  /// the store's index (nothing else is read); nullptr when there is none.
  std::shared_ptr<Identity> FindIdentity(BytesVista sha1) override;
  /// Imports a PKCS#12 file: its keys into the user's key store, its certificates into MY.
  Result<void> Import(BytesVista data, const std::string& password) override;

 private:
  std::shared_ptr<Identity> identityOf(PCCERT_CONTEXT ctx);
  ChainEngine engine();

  const Functions& f_;
  const kov::CanalVigiado* watch_;
  ChainEngine engine_;
};

/// Name of the provider of the key behind `ctx` ("" when it has none we can name).
std::string keyProviderName(PCCERT_CONTEXT ctx);

}  // namespace certstore::windows
