#include "certstore/windows/win_store.h"

#include <algorithm>
#include <set>

#include "certstore/windows/windows_error.h"
#include "comum/segredo.h"
#include "comum/utf16.h"

namespace certstore::windows {
namespace {

struct CloseStore {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
using StoreHandle = std::unique_ptr<void, CloseStore>;

Bytes derOf(PCCERT_CONTEXT ctx) { return Bytes(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded); }

/// The key-provider information kept with the certificate, or empty.
std::vector<BYTE> keyProvInfo(PCCERT_CONTEXT ctx) {
  DWORD n = 0;
  if (!::CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) || n == 0) return {};
  std::vector<BYTE> buf(n);
  if (!::CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n)) return {};
  buf.resize(n);
  return buf;
}

bool hasKey(PCCERT_CONTEXT ctx) {
  DWORD n = 0;
  if (::CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) return true;
  n = 0;
  return ::CertGetCertificateContextProperty(ctx, CERT_NCRYPT_KEY_HANDLE_PROP_ID, nullptr, &n) ||
         ::CertGetCertificateContextProperty(ctx, CERT_KEY_CONTEXT_PROP_ID, nullptr, &n);
}

// Microsoft's software CSPs of the RSA_FULL type cannot hash with SHA-256; the same key
// container opened under the AES provider can.
bool cspWithoutSha256(const std::wstring& name) {
  return name == MS_DEF_PROV_W || name == MS_ENHANCED_PROV_W || name == MS_STRONG_PROV_W;
}

}  // namespace

std::string keyProviderName(PCCERT_CONTEXT ctx) {
  std::vector<BYTE> buf = keyProvInfo(ctx);
  if (buf.size() < sizeof(CRYPT_KEY_PROV_INFO)) return {};
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  return info->pwszProvName != nullptr ? kov::estreito(info->pwszProvName) : std::string();
}

WinIdentity::WinIdentity(const Functions& f, Context ctx, CertX509 cert, std::string provider)
    : f_(f), ctx_(std::move(ctx)), cert_(std::move(cert)), provider_(std::move(provider)) {}

Result<CertX509> WinIdentity::Certificate() { return cert_; }

Result<std::vector<CertX509>> WinIdentity::CertificateChain() {
  if (chain_) return *chain_;
  if (!ctx_) return kov::falha("identity closed");
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Untrusted chains are still chains: the listing shows what it finds.
  if (!::CertGetCertificateChain(HCCE_CURRENT_USER, ctx_.get(), nullptr, ctx_->hCertStore, &para,
                                 CERT_CHAIN_CACHE_END_CERT, nullptr, &chain)) {
    return kov::falha(lastError("CertGetCertificateChain"));
  }
  std::vector<CertX509> r;
  if (chain->cChain > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) {
      auto c = kov::CertificadoX509::analisar(derOf(simple->rgpElement[i]->pCertContext));
      if (c) r.push_back(std::move(*c));
    }
  }
  ::CertFreeCertificateChain(chain);
  if (r.empty()) r.push_back(cert_);
  chain_ = r;
  return r;
}

void WinIdentity::Close() { ctx_.reset(); }

Result<void> WinIdentity::Delete() { return kov::falha("não suportado: este programa não altera o repositório do Windows"); }

Result<certstore::Signer*> WinIdentity::Signer() { return this; }

PublicKey WinIdentity::Public() { return ownPublicKey(cert_); }

Result<Bytes> WinIdentity::Sign(RandomSource&, BytesVista digest, const SignerOpts& opts) {
  if (opts.hash != Hash::SHA256) return kov::falha("only SHA-256 digests are signed");
  if (digest.size() != 32) return kov::falha("a SHA-256 digest has 32 bytes");
  if (!ctx_) return kov::falha("identity closed");
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
  DWORD keySpec = 0;
  BOOL mustFree = FALSE;
  // CNG first; Windows shows its own PIN prompt (no SILENT flag), over the browser's window
  // when there is one.
  DWORD flags = CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG;
  HWND window = window_;
  if (window != nullptr) flags |= CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG;
  if (!f_.AcquireKey(ctx_.get(), flags, window != nullptr ? &window : nullptr, &key, &keySpec, &mustFree)) {
    return kov::falha(lastError("CryptAcquireCertificatePrivateKey"));
  }
  if (keySpec == CERT_NCRYPT_KEY_SPEC) {
    auto r = signCng(key, digest);
    if (mustFree) f_.NcryptFree(key);
    return r;
  }
  // A provider key is either the exchange or the signature key of its container. Some
  // imports (Wine's PKCS#12 import) record both bits; the key they install is then the
  // exchange key.
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
    keySpec = (keySpec & AT_KEYEXCHANGE) != 0 ? AT_KEYEXCHANGE : AT_SIGNATURE;
  }
  auto r = signCsp(key, keySpec, digest);
  if (mustFree) f_.CspRelease(key, 0);
  return r;
}

Result<Bytes> WinIdentity::signCng(NCRYPT_KEY_HANDLE key, BytesVista digest) {
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  DWORD n = 0;
  SECURITY_STATUS s = f_.NcryptSign(key, &padding, const_cast<PBYTE>(digest.data()),
                                       static_cast<DWORD>(digest.size()), nullptr, 0, &n, BCRYPT_PAD_PKCS1);
  if (s != ERROR_SUCCESS) return kov::falha(windowsError("NCryptSignHash", static_cast<std::uint32_t>(s)));
  Bytes signature(n);
  s = f_.NcryptSign(key, &padding, const_cast<PBYTE>(digest.data()), static_cast<DWORD>(digest.size()),
                       signature.data(), n, &n, BCRYPT_PAD_PKCS1);
  if (s != ERROR_SUCCESS) return kov::falha(windowsError("NCryptSignHash", static_cast<std::uint32_t>(s)));
  signature.resize(n);
  return signature;
}

Result<Bytes> WinIdentity::signCsp(HCRYPTPROV prov, DWORD keySpec, BytesVista digest) {
  // A key of one of Microsoft's RSA_FULL providers is opened again, same container, under
  // the AES provider; any other provider (a card's CSP) hashes SHA-256 itself.
  HCRYPTPROV aes = 0;
  std::vector<BYTE> buf = keyProvInfo(ctx_.get());
  if (buf.size() >= sizeof(CRYPT_KEY_PROV_INFO)) {
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    if (info->pwszProvName != nullptr && info->dwProvType == PROV_RSA_FULL && cspWithoutSha256(info->pwszProvName)) {
      if (!f_.CspAcquire(&aes, info->pwszContainerName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                          info->dwFlags & CRYPT_MACHINE_KEYSET)) {
        return kov::falha(lastError("CryptAcquireContext"));
      }
    }
  }
  struct ProvOwner {
    const Functions& f;
    HCRYPTPROV p;
    ~ProvOwner() {
      if (p != 0) f.CspRelease(p, 0);
    }
  } aesOwner{f_, aes};
  const HCRYPTPROV signingProv = aes != 0 ? aes : prov;

  HCRYPTHASH hash = 0;
  if (!f_.CspCreateHash(signingProv, CALG_SHA_256, 0, 0, &hash)) return kov::falha(lastError("CryptCreateHash"));
  struct HashOwner {
    const Functions& f;
    HCRYPTHASH h;
    ~HashOwner() { f.CspDestroyHash(h); }
  } hashOwner{f_, hash};
  if (!f_.CspSetHash(hash, HP_HASHVAL, digest.data(), 0)) return kov::falha(lastError("CryptSetHashParam"));
  DWORD n = 0;
  if (!f_.CspSign(hash, keySpec, nullptr, 0, nullptr, &n)) return kov::falha(lastError("CryptSignHash"));
  Bytes signature(n);
  if (!f_.CspSign(hash, keySpec, nullptr, 0, signature.data(), &n)) {
    return kov::falha(lastError("CryptSignHash"));
  }
  signature.resize(n);
  // CryptoAPI gives the signature little-endian.
  std::reverse(signature.begin(), signature.end());
  return signature;
}

Result<std::vector<std::shared_ptr<Identity>>> WinStore::Identities() {
  StoreHandle my(f_.OpenMy());
  if (!my) return kov::falha(lastError("CertOpenStore(MY)"));
  std::vector<std::shared_ptr<Identity>> r;
  std::set<Bytes> seen;
  PCCERT_CONTEXT ctx = nullptr;
  while ((ctx = ::CertEnumCertificatesInStore(my.get(), ctx)) != nullptr) {
    if (!hasKey(ctx)) continue;
    Bytes der = derOf(ctx);
    if (seen.contains(der)) continue;
    auto cert = kov::CertificadoX509::analisar(der);
    if (!cert) continue;
    seen.insert(std::move(der));
    Context owned(::CertDuplicateCertificateContext(ctx));
    r.push_back(std::make_shared<WinIdentity>(f_, std::move(owned), std::move(*cert), keyProviderName(ctx)));
  }
  return r;
}

Result<void> WinStore::Import(BytesVista data, const std::string& password) {
  CRYPT_DATA_BLOB pfx{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  std::wstring widePassword = kov::largo(password);
  StoreHandle imported(::PFXImportCertStore(&pfx, widePassword.c_str(), CRYPT_USER_KEYSET));
  SecureZeroMemory(widePassword.data(), widePassword.size() * sizeof(wchar_t));
  if (!imported) return kov::falha(lastError("PFXImportCertStore"));
  StoreHandle my(f_.OpenMy());
  if (!my) return kov::falha(lastError("CertOpenStore(MY)"));
  PCCERT_CONTEXT ctx = nullptr;
  while ((ctx = ::CertEnumCertificatesInStore(imported.get(), ctx)) != nullptr) {
    if (!::CertAddCertificateContextToStore(my.get(), ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      const kov::Erro e = lastError("CertAddCertificateContextToStore");
      ::CertFreeCertificateContext(ctx);
      return kov::falha(e);
    }
  }
  return {};
}

}  // namespace certstore::windows
