#pragma once
/// The abstract certificate store every action is written against.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/bytes.h"
#include "comum/erro.h"
#include "comum/cripto/certificado_x509.h"

namespace kov {

struct Pergunta;

/// One certificate as a store reports it.
struct Certificado {
  CertX509 Cert;                ///< end-entity certificate with a usable private key
  std::vector<CertX509> Cadeia;  ///< chain as the store built it (may hold Cert itself)
  std::string Provedor;         ///< provider display name; empty when unknown
};

/// Abstract store: lists certificates, asks yes/no questions, signs digests.
class Loja {
 public:
  virtual ~Loja() = default;
  /// Signs one digest with the key of `c`.
  virtual Resultado<Bytes> Assinar(const Certificado& c, BytesVista digest) = 0;
  /// Modal yes/no question; true only when the user chose yes.
  virtual bool Confirmar(std::uintptr_t janelaPai, const std::string& titulo, const std::string& corpo) = 0;
  /// Every certificate the store holds a private key for, in the store's order.
  virtual Resultado<std::vector<Certificado>> Listar() = 0;
};

/// Optional capability: shows a structured prompt in the store's own layout.
class ConfirmadorRico {
 public:
  virtual ~ConfirmadorRico() = default;
  virtual bool ConfirmarPergunta(std::uintptr_t janelaPai, const Pergunta& p) = 0;
};

/// Optional capability: signs several digests with one key in one call (no partial list).
class AssinadorEmLote {
 public:
  virtual ~AssinadorEmLote() = default;
  virtual Resultado<std::vector<Bytes>> AssinarVarios(const Certificado& c, const std::vector<Bytes>& digests) = 0;
};

/// Optional capability: the certificate with fingerprint `impressao` (40 upper-case hex
/// digits) found without listing the others, as Listar would give it (the chain may be
/// left out); nullopt when it is not found this way, and the caller lists the store.
class BuscadorPorImpressao {
 public:
  virtual ~BuscadorPorImpressao() = default;
  virtual std::optional<Certificado> Buscar(std::string_view impressao) = 0;
};

/// Fingerprint: 40 upper-case hex digits of SHA-1 over the DER.
std::string impressao(const CertificadoX509& c);
/// Eligibility for signing at instant `agora` (seconds since the epoch).
bool servePara(const CertificadoX509& c, std::int64_t agora);
/// Eligibility for signing now.
bool servePara(const CertificadoX509& c);

/// Why a certificate that is present may not sign.
enum class Inelegivel { Vencido, AindaNaoVale, ChaveNaoRsa, UsoSemAssinatura, AutoridadeCertificadora };
/// What keeps `c` from signing at instant `agora` (seconds since the epoch); none when it may.
std::optional<Inelegivel> impedimentoDeAssinar(const CertificadoX509& c, std::int64_t agora);
/// What keeps `c` from signing now; none when it may.
std::optional<Inelegivel> impedimentoDeAssinar(const CertificadoX509& c);

}  // namespace kov
