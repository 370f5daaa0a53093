#include "certstore/windows/win_store.h"

#include <algorithm>
#include <set>

#include "certstore/windows/erro_windows.h"
#include "comum/segredo.h"
#include "comum/utf16.h"

namespace certstore::windows {
namespace {

struct FecharLoja {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
using Loja = std::unique_ptr<void, FecharLoja>;

Bytes derDe(PCCERT_CONTEXT ctx) { return Bytes(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded); }

/// The key-provider information kept with the certificate, or empty.
std::vector<BYTE> infoProvedor(PCCERT_CONTEXT ctx) {
  DWORD n = 0;
  if (!::CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) || n == 0) return {};
  std::vector<BYTE> buf(n);
  if (!::CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n)) return {};
  buf.resize(n);
  return buf;
}

bool temChave(PCCERT_CONTEXT ctx) {
  DWORD n = 0;
  if (::CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) return true;
  n = 0;
  return ::CertGetCertificateContextProperty(ctx, CERT_NCRYPT_KEY_HANDLE_PROP_ID, nullptr, &n) ||
         ::CertGetCertificateContextProperty(ctx, CERT_KEY_CONTEXT_PROP_ID, nullptr, &n);
}

// Microsoft's software CSPs of the RSA_FULL type cannot hash with SHA-256; the same key
// container opened under the AES provider can.
bool cspSemSha256(const std::wstring& nome) {
  return nome == MS_DEF_PROV_W || nome == MS_ENHANCED_PROV_W || nome == MS_STRONG_PROV_W;
}

}  // namespace

std::string provedorDaChave(PCCERT_CONTEXT ctx) {
  std::vector<BYTE> buf = infoProvedor(ctx);
  if (buf.size() < sizeof(CRYPT_KEY_PROV_INFO)) return {};
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  return info->pwszProvName != nullptr ? kov::estreito(info->pwszProvName) : std::string();
}

winIdentity::winIdentity(const Funcoes& f, Contexto ctx, CertX509 cert, std::string provedor)
    : f_(f), ctx_(std::move(ctx)), cert_(std::move(cert)), provedor_(std::move(provedor)) {}

Result<CertX509> winIdentity::Certificate() { return cert_; }

Result<std::vector<CertX509>> winIdentity::CertificateChain() {
  if (cadeia_) return *cadeia_;
  if (!ctx_) return kov::falha("identity closed");
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT cadeia = nullptr;
  // Untrusted chains are still chains: the listing shows what it finds.
  if (!::CertGetCertificateChain(HCCE_CURRENT_USER, ctx_.get(), nullptr, ctx_->hCertStore, &para,
                                 CERT_CHAIN_CACHE_END_CERT, nullptr, &cadeia)) {
    return kov::falha(erroUltimo("CertGetCertificateChain"));
  }
  std::vector<CertX509> r;
  if (cadeia->cChain > 0) {
    const CERT_SIMPLE_CHAIN* simples = cadeia->rgpChain[0];
    for (DWORD i = 0; i < simples->cElement; ++i) {
      auto c = kov::CertificadoX509::analisar(derDe(simples->rgpElement[i]->pCertContext));
      if (c) r.push_back(std::move(*c));
    }
  }
  ::CertFreeCertificateChain(cadeia);
  if (r.empty()) r.push_back(cert_);
  cadeia_ = r;
  return r;
}

void winIdentity::Close() { ctx_.reset(); }

Result<void> winIdentity::Delete() { return kov::falha("não suportado: este programa não altera o repositório do Windows"); }

Result<certstore::Signer*> winIdentity::Signer() { return this; }

PublicKey winIdentity::Public() { return ownPublicKey(cert_); }

Result<Bytes> winIdentity::Sign(RandomSource&, BytesVista digest, const SignerOpts& opts) {
  if (opts.hash != Hash::SHA256) return kov::falha("only SHA-256 digests are signed");
  if (digest.size() != 32) return kov::falha("a SHA-256 digest has 32 bytes");
  if (!ctx_) return kov::falha("identity closed");
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE chave = 0;
  DWORD especie = 0;
  BOOL liberar = FALSE;
  // CNG first; Windows shows its own PIN prompt (no SILENT flag), over the browser's window
  // when there is one.
  DWORD flags = CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG;
  HWND janela = janela_;
  if (janela != nullptr) flags |= CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG;
  if (!f_.adquirirChave(ctx_.get(), flags, janela != nullptr ? &janela : nullptr, &chave, &especie, &liberar)) {
    return kov::falha(erroUltimo("CryptAcquireCertificatePrivateKey"));
  }
  if (especie == CERT_NCRYPT_KEY_SPEC) {
    auto r = assinarCng(chave, digest);
    if (liberar) f_.ncryptLiberar(chave);
    return r;
  }
  // A provider key is either the exchange or the signature key of its container. Some
  // imports (Wine's PKCS#12 import) record both bits; the key they install is then the
  // exchange key.
  if (especie != AT_KEYEXCHANGE && especie != AT_SIGNATURE) {
    especie = (especie & AT_KEYEXCHANGE) != 0 ? AT_KEYEXCHANGE : AT_SIGNATURE;
  }
  auto r = assinarCsp(chave, especie, digest);
  if (liberar) f_.cspLiberar(chave, 0);
  return r;
}

Result<Bytes> winIdentity::assinarCng(NCRYPT_KEY_HANDLE chave, BytesVista digest) {
  BCRYPT_PKCS1_PADDING_INFO enchimento{BCRYPT_SHA256_ALGORITHM};
  DWORD n = 0;
  SECURITY_STATUS s = f_.ncryptAssinar(chave, &enchimento, const_cast<PBYTE>(digest.data()),
                                       static_cast<DWORD>(digest.size()), nullptr, 0, &n, BCRYPT_PAD_PKCS1);
  if (s != ERROR_SUCCESS) return kov::falha(erroWindows("NCryptSignHash", static_cast<std::uint32_t>(s)));
  Bytes assinatura(n);
  s = f_.ncryptAssinar(chave, &enchimento, const_cast<PBYTE>(digest.data()), static_cast<DWORD>(digest.size()),
                       assinatura.data(), n, &n, BCRYPT_PAD_PKCS1);
  if (s != ERROR_SUCCESS) return kov::falha(erroWindows("NCryptSignHash", static_cast<std::uint32_t>(s)));
  assinatura.resize(n);
  return assinatura;
}

Result<Bytes> winIdentity::assinarCsp(HCRYPTPROV prov, DWORD especie, BytesVista digest) {
  // A key of one of Microsoft's RSA_FULL providers is opened again, same container, under
  // the AES provider; any other provider (a card's CSP) hashes SHA-256 itself.
  HCRYPTPROV aes = 0;
  std::vector<BYTE> buf = infoProvedor(ctx_.get());
  if (buf.size() >= sizeof(CRYPT_KEY_PROV_INFO)) {
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    if (info->pwszProvName != nullptr && info->dwProvType == PROV_RSA_FULL && cspSemSha256(info->pwszProvName)) {
      if (!f_.cspAdquirir(&aes, info->pwszContainerName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                          info->dwFlags & CRYPT_MACHINE_KEYSET)) {
        return kov::falha(erroUltimo("CryptAcquireContext"));
      }
    }
  }
  struct Soltar {
    const Funcoes& f;
    HCRYPTPROV p;
    ~Soltar() {
      if (p != 0) f.cspLiberar(p, 0);
    }
  } soltarAes{f_, aes};
  const HCRYPTPROV usar = aes != 0 ? aes : prov;

  HCRYPTHASH hash = 0;
  if (!f_.cspCriarHash(usar, CALG_SHA_256, 0, 0, &hash)) return kov::falha(erroUltimo("CryptCreateHash"));
  struct Destruir {
    const Funcoes& f;
    HCRYPTHASH h;
    ~Destruir() { f.cspDestruirHash(h); }
  } destruir{f_, hash};
  if (!f_.cspDefinirHash(hash, HP_HASHVAL, digest.data(), 0)) return kov::falha(erroUltimo("CryptSetHashParam"));
  DWORD n = 0;
  if (!f_.cspAssinar(hash, especie, nullptr, 0, nullptr, &n)) return kov::falha(erroUltimo("CryptSignHash"));
  Bytes assinatura(n);
  if (!f_.cspAssinar(hash, especie, nullptr, 0, assinatura.data(), &n)) {
    return kov::falha(erroUltimo("CryptSignHash"));
  }
  assinatura.resize(n);
  // CryptoAPI gives the signature little-endian.
  std::reverse(assinatura.begin(), assinatura.end());
  return assinatura;
}

Result<std::vector<std::shared_ptr<Identity>>> winStore::Identities() {
  Loja my(f_.abrirMy());
  if (!my) return kov::falha(erroUltimo("CertOpenStore(MY)"));
  std::vector<std::shared_ptr<Identity>> r;
  std::set<Bytes> vistos;
  PCCERT_CONTEXT ctx = nullptr;
  while ((ctx = ::CertEnumCertificatesInStore(my.get(), ctx)) != nullptr) {
    if (!temChave(ctx)) continue;
    Bytes der = derDe(ctx);
    if (vistos.contains(der)) continue;
    auto cert = kov::CertificadoX509::analisar(der);
    if (!cert) continue;
    vistos.insert(std::move(der));
    Contexto proprio(::CertDuplicateCertificateContext(ctx));
    r.push_back(std::make_shared<winIdentity>(f_, std::move(proprio), std::move(*cert), provedorDaChave(ctx)));
  }
  return r;
}

Result<void> winStore::Import(BytesVista data, const std::string& password) {
  CRYPT_DATA_BLOB pfx{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  std::wstring senha = kov::largo(password);
  Loja importada(::PFXImportCertStore(&pfx, senha.c_str(), CRYPT_USER_KEYSET));
  SecureZeroMemory(senha.data(), senha.size() * sizeof(wchar_t));
  if (!importada) return kov::falha(erroUltimo("PFXImportCertStore"));
  Loja my(f_.abrirMy());
  if (!my) return kov::falha(erroUltimo("CertOpenStore(MY)"));
  PCCERT_CONTEXT ctx = nullptr;
  while ((ctx = ::CertEnumCertificatesInStore(importada.get(), ctx)) != nullptr) {
    if (!::CertAddCertificateContextToStore(my.get(), ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      const kov::Erro e = erroUltimo("CertAddCertificateContextToStore");
      ::CertFreeCertificateContext(ctx);
      return kov::falha(e);
    }
  }
  return {};
}

}  // namespace certstore::windows
