// Entry of kov-assinador, the program the browser starts once per message on some paths.
// It answers by itself what needs no certificate work (the version, "ping", a refused
// origin, an unknown action, a body that is not a request, the end of the input), so
// those never pay for loading the cryptographic library or any other. The first request
// that needs the store, and the roles instalar, desinstalar and diagnostico, go to the
// full host, a program installed beside this one, executed in its place (nucleo.h).
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/fluxo.h"
#include "host/mensagem.h"
#include "host/nucleo.h"
#include "host/porta.h"
#include "servico/acao.h"

#ifndef KOV_NUCLEO
#error "KOV_NUCLEO (file name of the full host, beside this executable) must be defined by the build"
#endif

namespace {

using namespace kov;

void escreverFd(int fd, std::string_view texto) {
  host::SaidaFd saida(fd);
  (void)saida.escrever(vista(texto));
}

// This executable's path as the kernel started it (links resolved), never a search path
// or the environment: what runs next is what was installed with it.
std::string caminhoProprio() {
  char caminho[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", caminho, sizeof caminho);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof caminho) return {};
  return std::string(caminho, static_cast<std::size_t>(n));
}

// A descriptor the full host inherits, holding `corpo`; -1 when it cannot be made.
int guardarPendente(BytesVista corpo) {
  const int fd = ::memfd_create("kov-pedido", 0);
  if (fd < 0) return -1;
  std::size_t feito = 0;
  while (feito < corpo.size()) {
    const ssize_t n = ::write(fd, corpo.data() + feito, corpo.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    feito += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// A request the full host was to answer, when it cannot be started: the page still gets
// an answer it can show instead of waiting on a host that went away without one.
void responderSemNucleo(BytesVista pendente) {
  if (pendente.empty()) return;
  const ResultadoAcao r = falhaAcao(
      "Não foi possível ler os certificados deste computador (a instalação do KOV Assinador está incompleta; "
      "instale-o de novo).",
      "loja");
  host::SaidaFd saida(STDOUT_FILENO);
  if (auto texto = host::codificarResposta(r)) (void)host::escreverMensagem(saida, *texto);
}

// Executes the full host in this process's place; returns only when it cannot, with the
// exit status of a broken installation, after a line on stderr and an answer to the
// pending request.
int passarAoNucleo(int argc, char** argv, BytesVista pendente) {
  std::string eu = caminhoProprio();
  const std::string nucleo = eu.substr(0, eu.rfind('/') + 1) + KOV_NUCLEO;
  std::string fd = "-";
  if (!pendente.empty()) {
    const int f = guardarPendente(pendente);
    if (f < 0) {
      escreverFd(STDERR_FILENO, std::string("kov-assinador: memfd_create: ") + std::strerror(errno) + "\n");
      responderSemNucleo(pendente);
      return 1;
    }
    fd = std::to_string(f);
  }
  std::string marca = kMarcaFrente;
  std::vector<char*> args = {eu.data(), marca.data(), fd.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  if (!eu.empty()) ::execv(nucleo.c_str(), args.data());
  escreverFd(STDERR_FILENO, "kov-assinador: " + nucleo + ": " + std::strerror(errno) + "\n");
  responderSemNucleo(pendente);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The full host, executed from here, inherits an ignored signal and resets it too.
  host::sinalDeCanoPadrao();
  if (argc > 1) {
    const std::string_view papel = argv[1];
    if (papel == "versao" || papel == "--version") {
      escreverFd(STDOUT_FILENO, std::string(versaoAtual) + "\n");
      return 0;
    }
    if (papel == "instalar" || papel == "desinstalar" || papel == "diagnostico" || papel == "--help" ||
        papel == "-h") {
      return passarAoNucleo(argc, argv, {});
    }
  }
  // A person typed the command: the full host prints the usage (browsers give a pipe).
  if (::isatty(STDIN_FILENO) == 1) return passarAoNucleo(argc, argv, {});
  host::EntradaFd entrada(STDIN_FILENO);
  host::SaidaFd saida(STDOUT_FILENO);
  for (;;) {
    auto corpo = host::lerMensagem(entrada);
    if (!corpo) return 0;
    Pedido pedido;
    auto r = host::responderSemLoja(*corpo, pedido);
    if (!r) return passarAoNucleo(argc, argv, *corpo);
    // As in the full host's loop: an answer that cannot be encoded is not sent, and a
    // write that fails ends the host (nobody is reading).
    if (auto texto = host::codificarResposta(*r)) {
      if (!host::escreverMensagem(saida, *texto)) return 0;
    }
  }
}
