#pragma once
/// Helpers of the Linux black-box tests: the executables, a temporary home with the
/// user's NSS database (process runs, frames and dialog records: apoio_execucao.h).
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apoio/fabrica_certificados.h"
#include "apoio_execucao.h"
#include "apoio_pkcs11.h"
#include "comum/bytes.h"

namespace kov::caixa {

/// The executable as shipped, and its build with the scripted dialog runner.
inline constexpr const char* kAssinador = KOV_ASSINADOR;
inline constexpr const char* kAssinadorTeste = KOV_ASSINADOR_TESTE;

/// A temporary folder holding a home folder for the child, the runner's log and an empty
/// SoftHSM2 token folder (so the tokens of this machine never show up).
class Casa {
 public:
  Casa();
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& dialogos() const { return dialogos_; }
  std::filesystem::path raiz() const { return pasta_.caminho(); }
  /// HOME, KOV_TESTE_DIALOGOS and SOFTHSM2_CONF (of the empty token folder) for the child.
  std::vector<std::pair<std::string, std::string>> ambiente() const;
  /// Makes `home/.pki/nssdb` lead to the database folder `pasta`.
  void usarBanco(const std::string& pasta) const;

 private:
  teste::PastaTemp pasta_;
  std::filesystem::path home_;
  std::filesystem::path dialogos_;
  std::filesystem::path softhsm_;
};

/// Certificates of the user's NSS database used by several suites, made once per process.
struct BancoDeTeste {
  teste::Cadeia cadeia;      ///< leaf: valid RSA under an ICP-Brasil test chain (identity)
  teste::CertTeste vencido;  ///< expired RSA (identity)
  teste::CertTeste ec;       ///< EC key (identity)
  teste::CertTeste ca;       ///< a CA certificate with its key (identity)
  teste::BancoNSS banco;     ///< also holds the intermediate and the root as CA certificates
  static const BancoDeTeste& unico();

 private:
  BancoDeTeste();
};

/// The host's exact answer when a card scenario fails with `codigo` (tests/apoio/cenarios_cartao.h).
std::string respostaDoCartao(std::string_view codigo);
/// Kinds of the dialogs a card scenario shows: the confirmation, then its PIN entries
/// and PIN-pad notices.
std::vector<std::string> dialogosDoCartao(int dialogosPin, int avisos);

/// Name on the valid leaf of BancoDeTeste.
inline constexpr const char* kTitular = "Maria Teste da Silva";

}  // namespace kov::caixa
