#pragma once
/// Parsed X.509 certificates: immutable, shared by reference (their names: comum/nome_x509.h).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "comum/bytes.h"
#include "comum/erro.h"
#include "comum/nome_x509.h"

namespace kov {

enum class TipoChave { Nenhuma, RSA, EC, Ed25519, DSA, Outra };

class CertificadoX509;
/// A parsed certificate, shared read-only.
using CertX509 = std::shared_ptr<const CertificadoX509>;

struct CertificadoLeve;

/// Parsing reads what the listing shows (names, validity, the extensions that decide
/// eligibility). A certificate in the plain form most are issued in is read here without
/// OpenSSL (comum/cripto/certificado_der.h); any other with a light ASN.1 template of
/// OpenSSL's that keeps the public key as bytes. OpenSSL's full object, and with it the decoded
/// key, is made only when something asks for it.
class CertificadoX509 {
 public:
  /// Parses one DER certificate (the whole input must be the certificate). Accepts and
  /// refuses exactly what OpenSSL's own certificate parser does.
  static Resultado<CertX509> Analisar(BytesVista der);
  /// The same through OpenSSL's reading alone, never the plain reader: what the latter
  /// must agree with (the tests and the fuzzing compare the two).
  static Resultado<CertX509> AnalisarComOpenssl(BytesVista der);
  /// Whether this certificate was read without OpenSSL.
  bool LidoSemOpenssl() const { return semOpenssl_; }
  ~CertificadoX509();
  CertificadoX509(const CertificadoX509&) = delete;
  CertificadoX509& operator=(const CertificadoX509&) = delete;

  /// DER encoding.
  const Bytes& Raw() const { return der_; }
  /// SHA-1 of the DER encoding (a listing asks for it more than once per certificate).
  const Bytes& Sha1Der() const { return sha1_; }
  TipoChave TipoDaChave() const;
  /// Subject public key (owned by the certificate; nullptr when unreadable).
  EVP_PKEY* ChavePublica() const;
  /// An RSA key in the plain form every RSA decoder takes: its modulus and public
  /// exponent, big-endian without a leading zero, viewed inside this certificate. Both
  /// empty for any other key (then only ChavePublica() has it).
  BytesVista ModuloRsa() const { return moduloRsa_; }
  BytesVista ExpoenteRsa() const { return expoenteRsa_; }
  /// Validity bounds, seconds since the epoch (UTC).
  std::int64_t NaoAntes() const { return naoAntes_; }
  std::int64_t NaoDepois() const { return naoDepois_; }
  /// Key-usage bits: 1 digitalSignature, 2 contentCommitment, 4 keyEncipherment, ...; 0 when absent.
  std::uint32_t UsoChave() const { return uso_; }
  /// basicConstraints cA (false when absent).
  bool EhCA() const { return ca_; }
  /// Subject common name (the last CN), empty when none.
  std::string CnSujeito() const;
  /// Subject distinguished name in the text form of the listing.
  std::string DnSujeito() const;
  /// Issuer common name (the last CN), empty when none.
  std::string CnEmissor() const;
  /// Issuer organization (O) values, in certificate order.
  std::vector<std::string> OEmissor() const;
  /// Subject and issuer names (owned by the certificate; OpenSSL's objects, made on
  /// first use).
  const X509_NAME* NomeSujeito() const;
  const X509_NAME* NomeEmissor() const;
  /// Whether OpenSSL takes this certificate's issuer name for `c`'s subject name.
  bool EmissorTemNomeDe(const CertificadoX509& c) const;
  /// hashDoNome of the issuer name.
  std::optional<std::uint32_t> HashDoEmissor() const;
  /// Everything of this certificate that OpenSSL looks at when it picks the issuer while
  /// building a chain (issuer name, authority key identifier, signature algorithm).
  /// Certificates with equal keys get the same issuer, so the rest of their chains is the
  /// same. Empty when that cannot be said without OpenSSL's full object: self-issued, or
  /// an extension OpenSSL would find invalid.
  const std::string& ChaveDoEmissor() const { return chaveEmissor_; }
  /// The OpenSSL object, made on first use (owned by this certificate; thread-safe).
  X509* ObjetoX509() const;

  /// Whether OpenSSL, building a chain, takes `emissor` for this certificate's issuer:
  /// the names match, the authority key identifier and the signature algorithm fit
  /// `emissor`. Incerta when that cannot be said without OpenSSL's full objects (an
  /// extension it would find invalid, an authority key identifier naming issuer and
  /// serial, a key other than a plain RSA one).
  enum class Emissao { Sim, Nao, Incerta };
  Emissao EmitidoPor(const CertificadoX509& emissor) const;
  /// Whether OpenSSL takes this certificate for self-signed when it builds a chain
  /// (nullopt when that cannot be said without it).
  std::optional<bool> Autoassinado() const;

 private:
  CertificadoX509() = default;
  static Resultado<CertX509> analisar(BytesVista der, bool semOpenssl);
  bool lerSemOpenssl();
  Resultado<void> lerComOpenssl();
  const CertificadoLeve* leve() const;
  Bytes der_;
  Bytes sha1_;
  NomeDeCertificado sujeito_;
  NomeDeCertificado emissor_;
  bool limiteDeCaminho_ = false;  // basicConstraints has a pathLenConstraint
  std::optional<std::string> akiChave_;  // authority key identifier's keyIdentifier
  bool akiComEmissor_ = false;            // it names an issuer or a serial number
  std::optional<std::string> skiChave_;  // subject key identifier
  bool assinaturaRsa_ = false;  // the TBS signature algorithm is one of RSA's
  bool semOpenssl_ = false;
  mutable std::once_flag leveFeito_;
  mutable CertificadoLeve* leve_ = nullptr;
  std::int64_t naoAntes_ = 0;
  std::int64_t naoDepois_ = 0;
  std::uint32_t uso_ = 0;
  bool ca_ = false;
  bool extensoesLegiveis_ = false;  // as OpenSSL reads them when it first looks (see EmitidoPor)
  bool usoPresente_ = false;        // a keyUsage extension is present
  // An rsaEncryption key OpenSSL is sure to decode; both empty for any other key.
  BytesVista moduloRsa_;
  BytesVista expoenteRsa_;
  std::string chaveEmissor_;
  mutable std::once_flag feito_;
  mutable X509* x509_ = nullptr;
};

}  // namespace kov
