// Entry of kov-assinador, the program the browser starts once per message on some paths.
// It answers by itself what needs no certificate work (the version, "ping", a refused
// origin, an unknown action, a body that is not a request, the end of the input), so
// those never pay for loading the cryptographic library or any other. The first request
// that needs the store, as this program decoded and checked it, and every role but the
// version and host mode go to the full host, a program installed beside this one,
// executed in its place (nucleo.h). A copy of it inside a sandboxed browser's app folder is
// that browser's relay to the host outside (retransmissor.h).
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
#include "host/papeis.h"
#include "host/porta.h"
#include "host/retransmissor.h"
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

// A descriptor the full host inherits, holding `pedido` as nucleo.h says; -1 when it
// cannot be made.
int guardarPendente(const Pedido& pedido) {
  const int fd = ::memfd_create("kov-pedido", 0);
  if (fd < 0) return -1;
  const std::string texto = host::pedidoPassado(pedido);
  std::size_t feito = 0;
  while (feito < texto.size()) {
    const ssize_t n = ::write(fd, texto.data() + feito, texto.size() - feito);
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

// Executes the full host in this process's place, handing over `pendente` when given;
// returns only when it cannot, after a line on stderr.
void passarAoNucleo(int argc, char** argv, const Pedido* pendente) {
  std::string eu = caminhoProprio();
  const std::string nucleo = eu.substr(0, eu.rfind('/') + 1) + KOV_NUCLEO;
  std::string fd = "-";
  if (pendente != nullptr) {
    const int f = guardarPendente(*pendente);
    if (f < 0) {
      escreverFd(STDERR_FILENO, std::string("kov-assinador: memfd_create: ") + std::strerror(errno) + "\n");
      return;
    }
    fd = std::to_string(f);
  }
  std::string marca = kMarcaFrente;
  std::vector<char*> args = {eu.data(), marca.data(), fd.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  if (!eu.empty()) ::execv(nucleo.c_str(), args.data());
  escreverFd(STDERR_FILENO, "kov-assinador: " + nucleo + ": " + std::strerror(errno) + "\n");
}

// The answer to a request the full host was to run, when it cannot be started: the page
// still gets an answer it can show instead of waiting on a host that went away without
// one. The host ends once it is out, with the exit status of a broken installation.
ResultadoAcao semNucleo() {
  ResultadoAcao r = falhaAcao(
      "Não foi possível ler os certificados deste computador (a instalação do KOV Assinador está incompleta; "
      "instale-o de novo).",
      "loja");
  r.Encerrar = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The full host, executed from here, inherits an ignored signal and resets it too.
  host::sinalDeCanoPadrao();
  // Inside the sandbox the relay's own path may be all there is to go by.
  std::string eu = caminhoProprio();
  if (eu.empty() && argc > 0) eu = argv[0];
  if (std::string_view(eu).substr(eu.rfind('/') + 1) == host::kNomeRetransmissor) {
    return host::retransmitir(eu, argc > 1 ? argv[1] : "", STDIN_FILENO, STDOUT_FILENO);
  }
  std::string origem;
  char* argsRetransmitido[] = {argc > 0 ? argv[0] : nullptr, nullptr, nullptr};
  switch (argc > 1 ? host::papelDe(argv[1]) : host::Papel::Servir) {
    case host::Papel::Versao:
      escreverFd(STDOUT_FILENO, std::string(versaoAtual) + "\n");
      return 0;
    case host::Papel::Retransmitido: {
      // From here on the connection is served as if the browser had started this program
      // with the origin the relay passed on.
      auto recebida = host::receberOrigem(STDIN_FILENO);
      if (!recebida) return 1;
      origem = std::move(*recebida);
      argsRetransmitido[1] = origem.data();
      argc = 2;
      argv = argsRetransmitido;
      break;
    }
    case host::Papel::Servir:
      break;
    default:
      passarAoNucleo(argc, argv, nullptr);
      return 1;
  }
  // A person typed the command: the full host prints the usage (browsers give a pipe).
  if (::isatty(STDIN_FILENO) == 1) {
    passarAoNucleo(argc, argv, nullptr);
    return 1;
  }
  host::EntradaFd entrada(STDIN_FILENO);
  host::SaidaFd saida(STDOUT_FILENO);
  // The same loop as the full host's; the first request that needs the store leaves it
  // for the full host, or, when that cannot start, for the end after its answer.
  bool quebrado = false;
  host::atender(
      entrada, saida,
      [&](BytesVista corpo) {
        Pedido pedido;
        if (auto r = host::responderSemLoja(corpo, pedido)) return std::move(*r);
        passarAoNucleo(argc, argv, &pedido);
        quebrado = true;
        return semNucleo();
      },
      [] { _exit(1); });
  return quebrado ? 1 : 0;
}
