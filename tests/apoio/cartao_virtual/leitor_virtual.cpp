#include "leitor_virtual.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "apoio/processo.h"

namespace kov::teste {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPcscd = "/usr/sbin/pcscd";
constexpr const char* kDriverVpcd = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr const char* kPastaModulos = "/usr/share/p11-kit/modules";
// vpcd listens on this port for the first of its readers (0x8C7B).
constexpr int kPortaVpcd = 35963;

// Starts `argv` with standard input from /dev/null and both outputs appended to `log`, in
// a process group of its own; gives its pid, or -1.
pid_t lancarComRegistro(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  Lancamento l;
  l.argv = argv;
  l.descritores = {{0}, {1, -1, log.string(), O_WRONLY | O_CREAT | O_APPEND}, {2, 1}};
  l.grupoProprio = true;
  pid_t pid = -1;
  return lancar(l, pid) == 0 ? pid : -1;
}

// Ends a process we started: SIGTERM, then SIGKILL if it lingers.
void encerrar(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto prazo = Clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= prazo) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

std::string lerArquivo(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Why this machine cannot run the stack, or "".
std::string faltaAlgo() {
  if (::geteuid() != 0) return "needs root (private mount and network namespaces)";
  for (const char* p : {kPcscd, kDriverVpcd, "/usr/bin/opensc-tool", "/usr/sbin/ip"}) {
    if (!std::filesystem::exists(p)) return std::string("missing ") + p;
  }
  if (executar({"unshare", "-m", "-n", "true"}) != 0) return "no private namespaces here (unshare -m -n)";
  return "";
}

}  // namespace

LeitorVirtual::LeitorVirtual() {
  indisponivel_ = faltaAlgo();
  if (!indisponivel_.empty()) return;

  // pcscd reads every file of this folder as a reader's configuration.
  const auto leitores = pasta() / "leitores";
  std::filesystem::create_directories(leitores);
  std::ofstream(leitores / "vpcd") << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:0x8C7B\nLIBPATH "
                                   << kDriverVpcd << "\nCHANNELID 0x8C7B\n";
  // OpenSC registered the way Debian registers it, and nothing else: the machine's other
  // modules (SoftHSM2's tokens, the trust module) must not show up in the listings.
  const auto modulos = pasta() / "modulos";
  std::filesystem::create_directories(modulos);
  bool registrado = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kPastaModulos, ec)) {
    if (e.path().filename().string().starts_with("opensc")) {
      std::filesystem::copy_file(e.path(), modulos / e.path().filename(), ec);
      registrado = !ec;
    }
  }
  if (!registrado) std::ofstream(modulos / "opensc-pkcs11.module") << "module: opensc-pkcs11.so\n";

  // pcscd keeps its socket in /run/pcscd; where that folder does not exist the whole of
  // /run is replaced, so that nothing is ever created on the machine's own /run.
  const std::string roteiro =
      "set -e\n"
      "ip link set lo up\n"
      "if [ -d /run/pcscd ]; then mount -t tmpfs tmpfs /run/pcscd\n"
      "else mount -t tmpfs tmpfs /run && mkdir /run/pcscd; fi\n"
      "mount --bind \"$1\" " + std::string(kPastaModulos) + "\n"
      "exec " + kPcscd + " --foreground -c \"$2\"\n";
  const auto log = pasta() / "pcscd.log";
  pcscd_ = lancarComRegistro({"/usr/bin/unshare", "-m", "-n", "--propagation", "private", "--", "/bin/sh", "-c",
                              roteiro, "sh", modulos.string(), leitores.string()},
                             log);
  if (pcscd_ < 0) {
    indisponivel_ = "cannot start unshare";
    return;
  }
  // Ready when its socket exists inside the namespace.
  const auto socket = "/proc/" + std::to_string(pcscd_) + "/root/run/pcscd/pcscd.comm";
  const auto prazo = Clock::now() + std::chrono::seconds(15);
  while (!std::filesystem::exists(socket, ec)) {
    if (::waitpid(pcscd_, nullptr, WNOHANG) != 0) {
      pcscd_ = -1;
      indisponivel_ = "pcscd did not start: " + lerArquivo(log);
      return;
    }
    if (Clock::now() >= prazo) {
      encerrar(pcscd_);
      indisponivel_ = "pcscd did not open its socket: " + lerArquivo(log);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LeitorVirtual::~LeitorVirtual() { encerrar(pcscd_); }

std::vector<std::string> LeitorVirtual::dentro(const std::vector<std::string>& argv) const {
  std::vector<std::string> r{"/usr/bin/nsenter", "-t", std::to_string(pcscd_), "-m", "-n", "--"};
  r.insert(r.end(), argv.begin(), argv.end());
  return r;
}

bool LeitorVirtual::comCartao() const {
  // opensc-tool -l: "Nr.  Card  Features  Name", then one line per reader.
  std::string saida;
  if (executar(dentro({"/usr/bin/opensc-tool", "--list-readers"}), &saida) != 0) return false;
  std::istringstream linhas(saida);
  std::string linha;
  while (std::getline(linhas, linha)) {
    std::istringstream campos(linha);
    std::string nr, cartao;
    if (campos >> nr >> cartao && !nr.empty() && std::isdigit(static_cast<unsigned char>(nr[0])) && cartao == "Yes") {
      return true;
    }
  }
  return false;
}

bool LeitorVirtual::esperar(bool presente, std::chrono::milliseconds limite) const {
  const auto prazo = Clock::now() + limite;
  for (;;) {
    if (comCartao() == presente) return true;
    if (Clock::now() >= prazo) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

CartaoVirtual::CartaoVirtual(const LeitorVirtual& leitor, const std::vector<const CertTeste*>& identidades,
                             const std::string& pin)
    : leitor_(leitor), banco_(pin) {
  for (const CertTeste* c : identidades) {
    apelidos_.push_back("cartao-" + std::to_string(apelidos_.size() + 1));
    banco_.importarIdentidade(*c, apelidos_.back());
  }
  registro_ = std::filesystem::path(banco_.pasta()) / "registro";
}

CartaoVirtual::~CartaoVirtual() { encerrar(pid_); }

bool CartaoVirtual::inserir(const ComportamentoCartao& c) {
  encerrar(pid_);
  std::vector<std::string> argv{kCartaoVirtual, "--banco", banco_.pasta(), "--porta", std::to_string(kPortaVpcd),
                                "--registro", registro_.string(), "--tentativas", std::to_string(c.tentativas)};
  for (const auto& a : apelidos_) argv.insert(argv.end(), {"--apelido", a});
  if (c.atrasoApduMs > 0) argv.insert(argv.end(), {"--atraso-apdu-ms", std::to_string(c.atrasoApduMs)});
  if (c.retirarNaAssinatura > 0) {
    argv.insert(argv.end(), {"--retirar-na-assinatura", std::to_string(c.retirarNaAssinatura)});
  }
  pid_ = lancarComRegistro(leitor_.dentro(argv), std::filesystem::path(banco_.pasta()) / "cartao.log");
  // pcscd only asks for the ATR on insertion, which no delay slows down.
  return pid_ > 0 && leitor_.esperar(true, std::chrono::seconds(15));
}

bool CartaoVirtual::retirar() {
  encerrar(pid_);
  return leitor_.esperar(false, std::chrono::seconds(10));
}

bool CartaoVirtual::noLeitor() const {
  if (pid_ <= 0) return false;
  // Look without reaping: the pid stays ours until encerrar() waits for it.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::vector<std::string> CartaoVirtual::registro() const {
  std::vector<std::string> r;
  std::ifstream f(registro_);
  for (std::string linha; std::getline(f, linha);) r.push_back(linha);
  return r;
}

int CartaoVirtual::contar(std::string_view prefixo) const {
  int n = 0;
  for (const auto& l : registro()) n += l.starts_with(prefixo) ? 1 : 0;
  return n;
}

}  // namespace kov::teste
