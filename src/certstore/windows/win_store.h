#pragma once
/// The Windows store: certificates of the current user's MY store that have a private key,
/// their chains, and signing through CNG (or a legacy CSP) with Windows' own PIN prompts.
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certstore/certstore.h"
#include "certstore/windows/functions.h"

namespace certstore::windows {

/// Owner of one certificate context.
struct FreeContext {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
using Context = std::unique_ptr<const CERT_CONTEXT, FreeContext>;

/// One certificate of MY with its key; it is its own signer.
class WinIdentity final : public Identity, public certstore::Signer, public ProviderNamer, public PromptParent {
 public:
  /// Takes `ctx`; `provider` is the name of the key's provider.
  WinIdentity(const Functions& f, Context ctx, CertX509 cert, std::string provider);

  Result<CertX509> Certificate() override;
  /// Built once by the system's chain engine (trusted or not), then served from memory.
  Result<std::vector<CertX509>> CertificateChain() override;
  void Close() override;
  /// Not supported: this system never changes the user's store.
  Result<void> Delete() override;
  Result<certstore::Signer*> Signer() override;

  PublicKey Public() override;
  /// RSA PKCS#1 v1.5 over a SHA-256 digest. Windows asks for the PIN itself; failures
  /// carry their Windows code (WindowsError).
  Result<Bytes> Sign(RandomSource& random, BytesVista digest, const SignerOpts& opts) override;

  std::string ProviderName() override { return provider_; }
  /// Windows' PIN prompt opens over this window (the browser's).
  void SetPromptParent(std::uintptr_t window) override { window_ = reinterpret_cast<HWND>(window); }

 private:
  Result<Bytes> signCng(NCRYPT_KEY_HANDLE key, BytesVista digest);
  Result<Bytes> signCsp(HCRYPTPROV prov, DWORD keySpec, BytesVista digest);

  const Functions& f_;
  Context ctx_;
  CertX509 cert_;
  std::string provider_;
  std::optional<std::vector<CertX509>> chain_;
  HWND window_ = nullptr;
};

/// The current user's MY store; every Identities call reads it afresh.
class WinStore final : public Store {
 public:
  explicit WinStore(const Functions& f = systemFunctions()) : f_(f) {}
  void Close() override {}
  /// Each certificate with a private key (a provider's key or a CNG key), once, in the
  /// store's order; certificates that cannot be parsed are left out.
  Result<std::vector<std::shared_ptr<Identity>>> Identities() override;
  /// Imports a PKCS#12 file: its keys into the user's key store, its certificates into MY.
  Result<void> Import(BytesVista data, const std::string& password) override;

 private:
  const Functions& f_;
};

/// Name of the provider of the key behind `ctx` ("" when it has none we can name).
std::string keyProviderName(PCCERT_CONTEXT ctx);

}  // namespace certstore::windows
