#pragma once
/// Helpers of every black-box suite: the shared process runs and frames, requests and
/// answers split into frames, the dialog records of a scripted runner, and the encodings
/// the answers use.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apoio/quadro.h"
#include "apoio/sessao_host.h"
#include "comum/bytes.h"

namespace kov::caixa {

/// The origin the browser extension sends.
inline constexpr std::string_view kOrigemExtensao = "chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi";

// Processes and frames come from the shared helpers (tests/apoio).
using teste::Chamada;
using teste::Fim;
using teste::Hospedeiro;
using teste::quadro;
using teste::rodar;
using teste::Sessao;

/// Whether process `pid` still runs (a zombie does not count).
bool vivo(pid_t pid);
/// Waits at most `limite` for `arquivo` to hold a line with a process id; gives it, or -1.
pid_t esperarPid(const std::filesystem::path& arquivo, std::chrono::milliseconds limite);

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

/// Standard Base64 / SHA-1 fingerprint (40 upper-case hex digits) of a DER certificate.
std::string b64De(BytesVista dados);
std::string impressaoDe(BytesVista der);
/// Verification code of a digest: its first four bytes as "XXXX-XXXX".
std::string codigoDe(BytesVista digest);
/// Checks an RSA PKCS#1 v1.5 SHA-256 signature (Base64) over `digest` with the public key
/// of the DER certificate given in Base64.
bool assinaturaConfere(const std::string& certificadoB64, BytesVista digest, const std::string& assinaturaB64);

}  // namespace kov::caixa
