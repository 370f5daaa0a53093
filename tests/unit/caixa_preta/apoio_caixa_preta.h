#pragma once
/// Helpers of the black-box tests: run the executable as a separate process with its own
/// environment and a bounded wait, frames in and out, the dialog records of the scripted
/// runner, and a temporary home with the user's NSS database.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apoio/fabrica_certificados.h"
#include "apoio_pkcs11.h"
#include "comum/bytes.h"

namespace kov::caixa {

/// The executable as shipped, and its build with the scripted dialog runner.
inline constexpr const char* kAssinador = KOV_ASSINADOR;
inline constexpr const char* kAssinadorTeste = KOV_ASSINADOR_TESTE;
/// The origin the browser extension sends.
inline constexpr std::string_view kOrigemExtensao = "chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi";

/// One run of a program.
struct Chamada {
  std::string programa;
  std::vector<std::string> args;
  std::string entrada;  ///< written to its standard input, which is then closed
  /// Variables set in the child (replacing inherited ones). HOME, SOFTHSM2_CONF and the
  /// KOV_TESTE_* variables of this process never reach the child unless set here.
  std::vector<std::pair<std::string, std::string>> ambiente;
  std::chrono::seconds limite{60};  ///< killed after this long
};

/// What a run left behind.
struct Fim {
  int status = -1;          ///< exit status; 128 + signal when killed by one
  bool estourou = false;    ///< killed because it outlived the limit
  std::string saida;
  std::string erro;
};

/// Runs `c` (no shell) and waits for it, at most `c.limite`.
Fim rodar(const Chamada& c);

/// A running program whose streams the test holds, for cases that act while a request is
/// in flight. It runs in its own process group; whatever of the group is left is killed
/// when this goes.
class Hospedeiro {
 public:
  /// Starts `c.programa` with `c.args` and `c.ambiente` (`c.entrada` is written at once).
  explicit Hospedeiro(const Chamada& c);
  ~Hospedeiro();
  Hospedeiro(const Hospedeiro&) = delete;
  Hospedeiro& operator=(const Hospedeiro&) = delete;

  pid_t pid() const { return pid_; }
  void escrever(std::string_view dados);
  void fecharEntrada();
  /// Closes our end of its standard output: its answers now have no reader.
  void fecharLeitorDaSaida();
  /// Everything on its standard output until that ends, or until `limite` has passed.
  std::string lerSaida(std::chrono::milliseconds limite);
  /// Waits at most `limite` for its exit: the status (128 + signal when killed by one), or
  /// -1 while it still runs.
  int esperar(std::chrono::milliseconds limite);

 private:
  pid_t pid_ = -1;
  int entrada_ = -1, saida_ = -1;
  int status_ = -1;
};

/// Whether process `pid` still runs (a zombie does not count).
bool vivo(pid_t pid);
/// Waits at most `limite` for `arquivo` to hold a line with a process id; gives it, or -1.
pid_t esperarPid(const std::filesystem::path& arquivo, std::chrono::milliseconds limite);

/// Frame of `corpo`: 4-byte little-endian length, then the bytes.
std::string quadro(std::string_view corpo);
/// Request body with the extension's origin.
std::string pedido(std::string_view acao, std::string_view dadosJson = {});
/// Splits standard output into frame bodies; a cut frame is a test failure.
std::vector<std::string> quadros(std::string_view saida);

/// One dialog the scripted runner was asked to show: its arguments.
struct Dialogo {
  std::vector<std::string> args;
  bool tem(std::string_view arg) const;
  /// Value of the first argument "<prefixo><value>", or "" (and false) when absent.
  bool valor(std::string_view prefixo, std::string* destino) const;
  /// "--question", "--info", "--entry" or "--version": the first argument.
  std::string tipo() const { return args.empty() ? "" : args.front(); }
};
/// Records of the runner's log file (empty when the file does not exist).
std::vector<Dialogo> lerDialogos(const std::filesystem::path& arquivo);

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

/// Standard Base64 / SHA-1 fingerprint (40 upper-case hex digits) of a DER certificate.
std::string b64De(BytesVista dados);
std::string impressaoDe(BytesVista der);
/// Verification code of a digest: its first four bytes as "XXXX-XXXX".
std::string codigoDe(BytesVista digest);
/// Checks an RSA PKCS#1 v1.5 SHA-256 signature (Base64) over `digest` with the public key
/// of the DER certificate given in Base64.
bool assinaturaConfere(const std::string& certificadoB64, BytesVista digest, const std::string& assinaturaB64);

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

/// Name on the valid leaf of BancoDeTeste.
inline constexpr const char* kTitular = "Maria Teste da Silva";

}  // namespace kov::caixa
