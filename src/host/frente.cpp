// Entry of kov-assinador, the program the browser starts once per message on some paths.
// It answers by itself what needs no certificate work (the version, "ping", a refused
// origin, an unknown action, a body that is not a request, the end of the input), so
// those never pay for mapping and relocating the cryptographic library. The first
// request that needs the store, and the roles instalar, desinstalar and diagnostico, go
// to the full host: a shared object installed beside this executable, loaded from there.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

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

// The folder of this executable as the kernel started it (links resolved), never a
// search path or the environment: what is loaded is what was installed with it.
std::string pastaPropria() {
  char caminho[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", caminho, sizeof caminho);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof caminho) return {};
  std::string_view c(caminho, static_cast<std::size_t>(n));
  return std::string(c.substr(0, c.rfind('/') + 1));
}

int passarAoNucleo(int argc, char** argv, BytesVista pendente) {
  const std::string pasta = pastaPropria();
  const std::string arquivo = pasta + KOV_NUCLEO;
  void* h = pasta.empty() ? nullptr : ::dlopen(arquivo.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entrada = h ? reinterpret_cast<decltype(&kov_nucleo)>(::dlsym(h, kNucleoSimbolo)) : nullptr;
  if (entrada == nullptr) {
    // A broken installation: nothing the peer could be told would help it.
    const char* e = ::dlerror();
    escreverFd(STDERR_FILENO, std::string("kov-assinador: ") + (e ? e : ("não encontrado: " + arquivo).c_str()) + "\n");
    return 1;
  }
  return entrada(argc, argv, pendente.data(), pendente.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view papel = argv[1];
    if (papel == "versao" || papel == "--version") {
      escreverFd(STDOUT_FILENO, std::string(versaoAtual) + "\n");
      return 0;
    }
    if (papel == "instalar" || papel == "desinstalar" || papel == "diagnostico") {
      return passarAoNucleo(argc, argv, {});
    }
  }
  host::EntradaFd entrada(STDIN_FILENO);
  host::SaidaFd saida(STDOUT_FILENO);
  for (;;) {
    auto corpo = host::lerMensagem(entrada);
    if (!corpo) return 0;
    Pedido pedido;
    auto r = host::responderSemLoja(*corpo, pedido);
    if (!r) return passarAoNucleo(argc, argv, *corpo);
    // As in the full host's loop: an answer that cannot be encoded is not sent, and the
    // outcome of the write is not looked at.
    if (auto texto = host::codificarResposta(*r)) (void)host::escreverMensagem(saida, *texto);
  }
}
