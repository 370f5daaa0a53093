#include "certstore/windows/win_store.h"

#include <algorithm>
#include <cstddef>
#include <set>

#include "certstore/pkcs11/job.h"
#include "certstore/windows/windows_error.h"
#include "comum/segredo.h"
#include "comum/utf16.h"
#include "comum/vigia_canal.h"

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

using certstore::pkcs11::Job;

// Error of a step refused because the request was already answered; nobody reads it.
kov::Erro answered() { return kov::novoErro("request already answered"); }

// The provider would have to show a window (Windows' PIN prompt) to go on.
bool needsWindow(std::uint32_t code) {
  return code == static_cast<std::uint32_t>(NTE_SILENT_CONTEXT) ||
         code == static_cast<std::uint32_t>(SCARD_W_CARD_NOT_AUTHENTICATED);
}

std::uint32_t codeOf(const kov::Erro& e) {
  const auto* w = kov::buscar<kov::ComCodigoWindows>(e);
  return w != nullptr ? w->CodigoWindows() : 0;
}

// The key of one batch, acquired once. Every call into the provider is first made without
// a window (NCRYPT_SILENT_FLAG, CRYPT_ACQUIRE_SILENT_FLAG) as an ordinary step of the job,
// bounded by the step limit. Only when the provider says it must ask the person is the
// call made again with Windows' prompt allowed, as a step that waits for the person; the
// key is then acquired once more, over the browser's window, and kept for the rest of the
// batch.
class BatchKey {
 public:
  BatchKey(const Functions& f, PCCERT_CONTEXT ctx, HWND window) : f_(f), ctx_(ctx), window_(window) {}
  ~BatchKey() { release(); }
  BatchKey(const BatchKey&) = delete;
  BatchKey& operator=(const BatchKey&) = delete;

  Result<std::vector<Bytes>> signAll(const std::vector<Bytes>& digests) {
    if (auto r = acquire(false); !r) {
      if (!needsWindow(codeOf(r.error()))) return kov::falha(r.error());
      if (auto again = acquire(true); !again) return kov::falha(again.error());
    }
    std::vector<Bytes> signatures;
    signatures.reserve(digests.size());
    for (const Bytes& d : digests) {
      auto s = signOne(d);
      if (!s) return kov::falha(s.error());
      signatures.push_back(std::move(*s));
    }
    return signatures;
  }

 private:
  // Starts the next call as a step of the job: one that may show a window waits for the
  // person, any other is bounded. False when the request was answered meanwhile.
  static bool begin(bool mayShowWindow) { return mayShowWindow ? Job::interactive() : Job::step(); }

  Result<void> acquire(bool withWindow) {
    release();
    if (!begin(withWindow)) return kov::falha(answered());
    // CNG first; the window flag and the silent flag do not go together.
    DWORD flags = CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG;
    HWND window = window_;
    const bool giveWindow = withWindow && window != nullptr;
    if (!withWindow) flags |= CRYPT_ACQUIRE_SILENT_FLAG;
    if (giveWindow) flags |= CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG;
    if (!f_.AcquireKey(ctx_, flags, giveWindow ? &window : nullptr, &key_, &keySpec_, &mustFree_)) {
      key_ = 0;
      return kov::falha(lastError("CryptAcquireCertificatePrivateKey"));
    }
    loud_ = withWindow;
    if (keySpec_ == CERT_NCRYPT_KEY_SPEC) return {};
    // A provider key is either the exchange or the signature key of its container. Some
    // imports (Wine's PKCS#12 import) record both bits; the key they install is then the
    // exchange key.
    if (keySpec_ != AT_KEYEXCHANGE && keySpec_ != AT_SIGNATURE) {
      keySpec_ = (keySpec_ & AT_KEYEXCHANGE) != 0 ? AT_KEYEXCHANGE : AT_SIGNATURE;
    }
    // A key of one of Microsoft's RSA_FULL providers is opened again, same container,
    // under the AES provider; any other provider (a card's CSP) hashes SHA-256 itself.
    std::vector<BYTE> buf = keyProvInfo(ctx_);
    if (buf.size() >= sizeof(CRYPT_KEY_PROV_INFO)) {
      const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
      if (info->pwszProvName != nullptr && info->dwProvType == PROV_RSA_FULL && cspWithoutSha256(info->pwszProvName)) {
        const DWORD silent = withWindow ? 0 : CRYPT_SILENT;
        if (!f_.CspAcquire(&aes_, info->pwszContainerName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                           (info->dwFlags & CRYPT_MACHINE_KEYSET) | silent)) {
          aes_ = 0;
          return kov::falha(lastError("CryptAcquireContext"));
        }
      }
    }
    return {};
  }

  void release() {
    if (aes_ != 0) f_.CspRelease(aes_, 0);
    aes_ = 0;
    if (key_ != 0 && mustFree_) {
      if (keySpec_ == CERT_NCRYPT_KEY_SPEC) {
        f_.NcryptFree(key_);
      } else {
        f_.CspRelease(key_, 0);
      }
    }
    key_ = 0;
    mustFree_ = FALSE;
  }

  Result<Bytes> signOne(BytesVista digest) {
    if (keySpec_ == CERT_NCRYPT_KEY_SPEC) {
      // A CNG key is tried without a window first at every digest: a key that wants its
      // PIN for each signature asks each time, any other asks once.
      auto r = signCng(digest, false);
      if (r || !needsWindow(codeOf(r.error()))) return r;
      if (!loud_) {
        if (auto a = acquire(true); !a) return kov::falha(a.error());
        if (keySpec_ != CERT_NCRYPT_KEY_SPEC) return signCsp(digest);
      }
      return signCng(digest, true);
    }
    auto r = signCsp(digest);
    if (r || loud_ || !needsWindow(codeOf(r.error()))) return r;
    if (auto a = acquire(true); !a) return kov::falha(a.error());
    if (keySpec_ == CERT_NCRYPT_KEY_SPEC) return signCng(digest, true);
    return signCsp(digest);
  }

  Result<Bytes> signCng(BytesVista digest, bool withWindow) {
    if (!begin(withWindow)) return kov::falha(answered());
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    const DWORD flags = BCRYPT_PAD_PKCS1 | (withWindow ? 0 : NCRYPT_SILENT_FLAG);
    DWORD n = 0;
    SECURITY_STATUS s = f_.NcryptSign(key_, &padding, const_cast<PBYTE>(digest.data()),
                                      static_cast<DWORD>(digest.size()), nullptr, 0, &n, flags);
    if (s != ERROR_SUCCESS) return kov::falha(windowsError("NCryptSignHash", static_cast<std::uint32_t>(s)));
    Bytes signature(n);
    s = f_.NcryptSign(key_, &padding, const_cast<PBYTE>(digest.data()), static_cast<DWORD>(digest.size()),
                      signature.data(), n, &n, flags);
    if (s != ERROR_SUCCESS) return kov::falha(windowsError("NCryptSignHash", static_cast<std::uint32_t>(s)));
    signature.resize(n);
    return signature;
  }

  // On a context acquired without a window the provider cannot ask; on one acquired with
  // it, any call may.
  Result<Bytes> signCsp(BytesVista digest) {
    if (!begin(loud_)) return kov::falha(answered());
    const HCRYPTPROV prov = aes_ != 0 ? aes_ : key_;
    HCRYPTHASH hash = 0;
    if (!f_.CspCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) return kov::falha(lastError("CryptCreateHash"));
    struct HashOwner {
      const Functions& f;
      HCRYPTHASH h;
      ~HashOwner() { f.CspDestroyHash(h); }
    } hashOwner{f_, hash};
    if (!f_.CspSetHash(hash, HP_HASHVAL, digest.data(), 0)) return kov::falha(lastError("CryptSetHashParam"));
    DWORD n = 0;
    if (!f_.CspSign(hash, keySpec_, nullptr, 0, nullptr, &n)) return kov::falha(lastError("CryptSignHash"));
    Bytes signature(n);
    if (!f_.CspSign(hash, keySpec_, nullptr, 0, signature.data(), &n)) return kov::falha(lastError("CryptSignHash"));
    signature.resize(n);
    // CryptoAPI gives the signature little-endian.
    std::reverse(signature.begin(), signature.end());
    return signature;
  }

  const Functions& f_;
  PCCERT_CONTEXT ctx_;
  HWND window_;
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key_ = 0;
  DWORD keySpec_ = 0;
  BOOL mustFree_ = FALSE;
  HCRYPTPROV aes_ = 0;
  bool loud_ = false;
};

}  // namespace

std::string keyProviderName(PCCERT_CONTEXT ctx) {
  std::vector<BYTE> buf = keyProvInfo(ctx);
  if (buf.size() < sizeof(CRYPT_KEY_PROV_INFO)) return {};
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  return info->pwszProvName != nullptr ? kov::estreito(info->pwszProvName) : std::string();
}

WinIdentity::WinIdentity(const Functions& f, Context ctx, CertX509 cert, std::string provider, ChainEngine engine,
                         const kov::CanalVigiado* watch)
    : f_(f),
      ctx_(std::move(ctx)),
      cert_(std::move(cert)),
      provider_(std::move(provider)),
      engine_(std::move(engine)),
      watch_(watch) {}

Result<CertX509> WinIdentity::Certificate() { return cert_; }

Result<std::vector<CertX509>> WinIdentity::CertificateChain() {
  if (chain_) return *chain_;
  if (!ctx_) return kov::falha("identity closed");
  if (!engine_) return kov::falha("no chain engine");
  CERT_CHAIN_PARA chainParams{};
  // The size that ends with the retrieval fields, known to every Windows since Vista.
  chainParams.cbSize = offsetof(CERT_CHAIN_PARA, pStrongSignPara);
  chainParams.dwUrlRetrievalTimeout = kChainUrlTimeoutMs;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Untrusted chains are still chains: the listing shows what it finds. No issuer is
  // fetched and no root is brought down from Windows Update: an offline or proxied PC
  // answers as fast as a connected one.
  const DWORD flags = CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_DISABLE_AIA | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
  if (!f_.GetChain(static_cast<HCERTCHAINENGINE>(engine_.get()), ctx_.get(), nullptr, ctx_->hCertStore, &chainParams, flags,
                   nullptr, &chain)) {
    return kov::falha(lastError("CertGetCertificateChain"));
  }
  std::vector<CertX509> r;
  if (chain->cChain > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) {
      auto c = kov::CertificadoX509::Analisar(derOf(simple->rgpElement[i]->pCertContext));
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
  auto r = SignMany({Bytes(digest.begin(), digest.end())}, opts);
  if (!r) return kov::falha(r.error());
  return std::move(r->front());
}

Result<std::vector<Bytes>> WinIdentity::SignMany(const std::vector<Bytes>& digests, const SignerOpts& opts) {
  if (opts.hash != Hash::SHA256) return kov::falha("only SHA-256 digests are signed");
  for (const Bytes& d : digests) {
    if (d.size() != 32) return kov::falha("a SHA-256 digest has 32 bytes");
  }
  if (!ctx_) return kov::falha("identity closed");
  if (digests.empty()) return std::vector<Bytes>{};

  // The thread owns its own reference to the certificate and its copy of the digests: it
  // may outlive this call when abandoned, and then starts nothing more.
  auto result = std::make_shared<std::optional<Result<std::vector<Bytes>>>>();
  auto job = Job::start([&f = f_, ctx = std::shared_ptr<const CERT_CONTEXT>(::CertDuplicateCertificateContext(ctx_.get()), FreeContext{}), window = window_,
                         digests, result] {
    BatchKey key(f, ctx.get(), window);
    *result = key.signAll(digests);
  });
  // The browser gone (nobody left to read the answer): no further call starts, and the
  // host ends as it does during a dialog.
  kov::Vigia watcher(watch_, [job] { job->abandon(); });
  if (!job->waitWithStepLimit(kProviderStepLimit)) {
    return kov::falha(windowsError("key provider did not answer in 10 s", static_cast<std::uint32_t>(SCARD_E_TIMEOUT)));
  }
  return std::move(**result);
}

Result<std::vector<std::shared_ptr<Identity>>> WinStore::Identities() {
  StoreHandle my(f_.OpenMy());
  if (!my) return kov::falha(lastError("CertOpenStore(MY)"));
  std::vector<std::shared_ptr<Identity>> r;
  // Kept as text: GCC's range check misreads a set of byte vectors.
  std::set<std::string> seen;
  PCCERT_CONTEXT ctx = nullptr;
  while ((ctx = f_.EnumInStore(my.get(), ctx)) != nullptr) {
    if (!hasKey(ctx)) continue;
    std::string der(reinterpret_cast<const char*>(ctx->pbCertEncoded), ctx->cbCertEncoded);
    if (seen.contains(der)) continue;
    auto id = identityOf(ctx);
    if (!id) continue;
    seen.insert(std::move(der));
    r.push_back(std::move(id));
  }
  return r;
}

std::shared_ptr<Identity> WinStore::FindIdentity(BytesVista sha1) {
  if (sha1.size() != 20) return nullptr;
  StoreHandle my(f_.OpenMy());
  if (!my) return nullptr;
  CRYPT_HASH_BLOB blob{static_cast<DWORD>(sha1.size()), const_cast<BYTE*>(sha1.data())};
  // The first copy with a key, as the listing keeps the first.
  PCCERT_CONTEXT ctx = nullptr;
  while ((ctx = f_.FindInStore(my.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob,
                               ctx)) != nullptr) {
    if (!hasKey(ctx)) continue;
    auto id = identityOf(ctx);
    ::CertFreeCertificateContext(ctx);
    return id;
  }
  return nullptr;
}

std::shared_ptr<Identity> WinStore::identityOf(PCCERT_CONTEXT ctx) {
  auto cert = kov::CertificadoX509::Analisar(derOf(ctx));
  if (!cert) return nullptr;
  Context owned(::CertDuplicateCertificateContext(ctx));
  return std::make_shared<WinIdentity>(f_, std::move(owned), std::move(*cert), keyProviderName(ctx), engine(), watch_);
}

ChainEngine WinStore::engine() {
  if (engine_) return engine_;
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size every Windows since XP accepts (without the exclusive-root fields).
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, CycleDetectionModulus) + sizeof(DWORD);
  config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  config.dwUrlRetrievalTimeout = kChainUrlTimeoutMs;
  HCERTCHAINENGINE e = nullptr;
  if (!f_.CreateChainEngine(&config, &e) || e == nullptr) return nullptr;
  engine_ = ChainEngine(e, [](void* p) { ::CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(p)); });
  return engine_;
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
