#pragma once
/// Certificates made at test time over OpenSSL: chosen keys, validity, key usage, basic
/// constraints, subject and issuer attributes, and chains signed for real.
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comum/bytes.h"
#include "comum/cripto/certificado_x509.h"

namespace kov::teste {

/// A private key (shared, freed with the last owner).
using Chave = std::shared_ptr<EVP_PKEY>;

enum class Algoritmo { RSA, EC, Ed25519 };

/// A new key; RSA with `bits` bits, EC on P-256.
Chave novaChave(Algoritmo a = Algoritmo::RSA, int bits = 2048);
/// A key from a small cache (the same `indice` gives the same key), so tests do not
/// pay for RSA key generation again and again.
Chave chaveFixa(Algoritmo a = Algoritmo::RSA, int indice = 0, int bits = 2048);

/// How a name attribute value is encoded.
enum class Codificacao { UTF8, Printable, IA5, BMP, T61 };

/// One name attribute: type by short name ("CN", "OU", ...) or dotted OID.
struct Atributo {
  std::string tipo;
  std::string valor;  ///< UTF-8 text (for BMP it is converted)
  Codificacao codificacao = Codificacao::UTF8;
  bool mesmoRdn = false;  ///< join the previous RDN (multi-valued RDN)
};

/// A raw extension, added as it stands (for unreadable or repeated extensions).
struct ExtensaoBruta {
  std::string oid;
  Bytes valor;  ///< DER of the extension value (inside the OCTET STRING)
  bool critica = false;
};

/// What to put in a certificate. Times are seconds since the epoch.
struct Opcoes {
  std::vector<Atributo> sujeito{{"CN", "Titular de Teste"}};
  /// Issuer name; when empty, the issuer certificate's subject (or the own subject).
  std::vector<Atributo> emissor;
  std::int64_t naoAntes = 0;  ///< 0: one day ago
  std::int64_t naoDepois = 0;  ///< 0: a year from now
  /// Key-usage bits in the product's numbering (1 digitalSignature, 2 contentCommitment,
  /// 4 keyEncipherment, ... 256 decipherOnly); absent: no extension.
  std::optional<std::uint32_t> usoChave;
  /// basicConstraints cA; absent: no extension.
  std::optional<bool> ca;
  std::vector<ExtensaoBruta> extensoes;
  Chave chave;  ///< subject key; empty: chaveFixa(algoritmo)
  Algoritmo algoritmo = Algoritmo::RSA;
  long serie = 1;
};

/// A made certificate: DER, parsed form and the subject's private key.
struct CertTeste {
  Bytes der;
  CertX509 cert;
  Chave chave;
  std::vector<Atributo> sujeito;
};

/// Issues a certificate signed by `emissor` (self-signed when null). Aborts the test
/// program on an OpenSSL failure: a helper that cannot make its fixture has no answer.
CertTeste emitir(const Opcoes& o, const CertTeste* emissor = nullptr);

/// A three-level chain: root (cA) → intermediate (cA) → leaf.
struct Cadeia {
  CertTeste raiz;
  CertTeste intermediario;
  CertTeste folha;
};
/// Makes a chain; `folha` describes the leaf, `organizacaoEmissor` the O of the two CAs.
Cadeia novaCadeia(Opcoes folha, const std::string& organizacaoEmissor = "AC Teste");

/// Raw RSASSA-PKCS1-v1_5 / SHA-256 signature of a 32-byte digest (empty on failure).
Bytes assinarDigest(EVP_PKEY* chave, BytesVista digest);
/// SHA-256 of a text.
Bytes sha256(std::string_view s);
/// Current time, seconds since the epoch.
std::int64_t agora();

}  // namespace kov::teste
