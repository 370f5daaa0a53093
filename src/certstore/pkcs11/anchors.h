#pragma once
/// The system's trust anchors, shared by every identity of a store for their chains.
#include <map>

#include <openssl/x509_vfy.h>

#include "certstore/certstore.h"

namespace certstore::pkcs11 {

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

}  // namespace certstore::pkcs11
