// The system's trust anchors: OpenSSL's store over the hashed folder, read on first use.
#include "certstore/pkcs11/anchors.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace certstore::pkcs11 {

TrustAnchors::~TrustAnchors() {
  if (store_ != nullptr) X509_STORE_free(store_);
}

namespace {

constexpr const char* kAnchorFolder = "/etc/ssl/certs";

}  // namespace

X509_STORE* TrustAnchors::get() {
  if (store_ != nullptr) return store_;
  X509_STORE* s = X509_STORE_new();
  if (s == nullptr) return nullptr;
  // The hashed folder is read one file at a time when a lookup needs it: far cheaper
  // than parsing the whole bundle for a chain or two.
  (void)X509_STORE_load_path(s, kAnchorFolder);
  store_ = s;
  return store_;
}

bool TrustAnchors::mayHoldIssuerOf(const kov::CertificadoX509& cert) const {
  // OpenSSL looks for <hash>.0, .1, ... and stops at the first missing one.
  const auto h = cert.HashDoEmissor();
  if (!h) return true;
  char file[64];
  std::snprintf(file, sizeof file, "/%08x.0", static_cast<unsigned>(*h));
  struct stat st {};
  return ::stat((std::string(kAnchorFolder) + file).c_str(), &st) == 0;
}

CertX509 TrustAnchors::parsed(X509* anchor) {
  if (auto it = parsed_.find(anchor); it != parsed_.end()) return it->second;
  unsigned char* der = nullptr;
  const int len = i2d_X509(anchor, &der);
  if (len <= 0) return nullptr;
  auto c = kov::CertificadoX509::Analisar(BytesVista(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  if (!c) return nullptr;
  parsed_.emplace(anchor, *c);
  return *c;
}

}  // namespace certstore::pkcs11
