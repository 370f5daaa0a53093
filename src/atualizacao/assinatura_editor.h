#pragma once
/// The publisher's signature on a downloaded installer: what the system's Authenticode
/// check found, and the decision whether that installer may be started.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comum/bytes.h"
#include "comum/erro.h"

namespace kov {

/// Codes WinVerifyTrust answers with (HRESULT values), named for the decision below.
namespace confianca {
inline constexpr std::uint32_t Confiavel = 0;
inline constexpr std::uint32_t SemAssinatura = 0x800B0100;       // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t FormatoDesconhecido = 0x800B0003; // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr std::uint32_t ResumoErrado = 0x80096010;        // TRUST_E_BAD_DIGEST
inline constexpr std::uint32_t RaizNaoConfiavel = 0x800B0109;    // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t CadeiaIncompleta = 0x800B010A;    // CERT_E_CHAINING
inline constexpr std::uint32_t Expirado = 0x800B0101;            // CERT_E_EXPIRED
inline constexpr std::uint32_t Revogado = 0x800B010C;            // CERT_E_REVOKED
inline constexpr std::uint32_t RaizDeTeste = 0x800B010D;         // CERT_E_UNTRUSTEDTESTROOT
inline constexpr std::uint32_t ConfiancaExplicitaNegada = 0x800B0111;  // TRUST_E_EXPLICIT_DISTRUST
}  // namespace confianca

/// What the system's check of a file's Authenticode signature gave.
struct ResultadoConfianca {
  /// WinVerifyTrust's answer: 0 when the signature is valid and its chain trusted.
  std::uint32_t codigo = confianca::SemAssinatura;
  /// DER of the certificate that signed the file, when the check could read one.
  std::optional<Bytes> signatario;
};

/// The system's Authenticode check (WinVerifyTrust on Windows; a double in tests).
class VerificadorAssinatura {
 public:
  virtual ~VerificadorAssinatura() = default;
  virtual ResultadoConfianca Verificar(const std::filesystem::path& arquivo) = 0;
};

/// The SHA-256 thumbprints (64 hex digits each) of the publisher certificates this build
/// accepts, as fixed at build time; empty when the build was given none.
const std::vector<std::string>& editoresFixados();

/// Accepts the installer only when the system found a valid, trusted signature AND its
/// signer is one of `fixados` (SHA-256 of the signer's DER, hex in either case). The error
/// says, in Portuguese and without any path, why the installer was refused.
Resultado<void> conferirEditor(const ResultadoConfianca& r, const std::vector<std::string>& fixados);

/// The system's own check: WinVerifyTrust on Windows; elsewhere there is no Authenticode,
/// and every file is answered as one of an unknown form.
std::unique_ptr<VerificadorAssinatura> verificadorDoSistema();

/// conferirEditor over the system's own check and the build's publisher. Builds without
/// Authenticode (every one but Windows) refuse.
Resultado<void> conferirInstaladorAssinado(const std::filesystem::path& arquivo);

}  // namespace kov
