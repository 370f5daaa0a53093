#pragma once
/// Parsed X.509 certificates: immutable, shared by reference.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "comum/bytes.h"
#include "comum/erro.h"

namespace kov {

enum class TipoChave { Nenhuma, RSA, EC, Ed25519, DSA, Outra };

class CertificadoX509;
/// A parsed certificate, shared read-only.
using CertX509 = std::shared_ptr<const CertificadoX509>;

class CertificadoX509 {
 public:
  /// Parses one DER certificate (the whole input must be the certificate).
  static Resultado<CertX509> analisar(BytesVista der);
  ~CertificadoX509();
  CertificadoX509(const CertificadoX509&) = delete;
  CertificadoX509& operator=(const CertificadoX509&) = delete;

  /// DER encoding.
  const Bytes& Raw() const { return der_; }
  TipoChave tipoChave() const;
  /// Subject public key (owned by the certificate; nullptr when unreadable).
  EVP_PKEY* chavePublica() const;
  /// Validity bounds, seconds since the epoch (UTC).
  std::int64_t naoAntes() const;
  std::int64_t naoDepois() const;
  /// Key-usage bits: 1 digitalSignature, 2 contentCommitment, 4 keyEncipherment, ...; 0 when absent.
  std::uint32_t usoChave() const;
  /// basicConstraints cA (false when absent).
  bool ehCA() const;
  /// Subject common name (the last CN), empty when none.
  std::string cnSujeito() const;
  /// Subject distinguished name in the text form of the listing.
  std::string dnSujeito() const;
  /// Issuer common name (the last CN), empty when none.
  std::string cnEmissor() const;
  /// Issuer organization (O) values, in certificate order.
  std::vector<std::string> oEmissor() const;
  /// The OpenSSL object (owned by this certificate).
  X509* x509() const { return x509_; }

 private:
  CertificadoX509() = default;
  Bytes der_;
  X509* x509_ = nullptr;
};

/// Text form of an X.509 name: SERIALNUMBER, CN, OU, O, POSTALCODE, STREET, L, ST, C,
/// then other types in reverse certificate order, as `OID=#hex`.
std::string textoDN(const X509_NAME* nome);

}  // namespace kov
