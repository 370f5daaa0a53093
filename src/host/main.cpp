// Entry of the full host (the program kov-assinador executes at the first request that
// needs the store): wires the real streams, store and side roads into the entry. The dialog runner, executorPadrao(),
// is whichever one the full host links: the product links the real one, its test
// build a scripted one.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sstream>
#include <vector>

#include "comum/configuracao_openssl.h"
#include "comum/vigia_canal.h"
#include "dialogo/processo.h"
#include "diagnostico/diagnostico.h"
#include "host/fluxo.h"
#include "host/linha_comando.h"
#include "host/mensagem.h"
#include "host/nucleo.h"
#include "host/papeis.h"
#include "dialogo/dialogo.h"
#include "loja/loja_chaveiro.h"
#include "registro/registro.h"
#include "servico/loja.h"

namespace {

using namespace kov;

void escreverFd(int fd, std::string_view texto) {
  host::SaidaFd saida(fd);
  (void)saida.escrever(vista(texto));
}

// The pending request from the descriptor kov-assinador handed over (nucleo.h); nothing
// when there is none.
std::optional<Pedido> lerPendente(const char* numero) {
  if (std::strcmp(numero, "-") == 0) return std::nullopt;
  std::string texto;
  const int fd = std::atoi(numero);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    texto.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return host::lerPedidoPassado(texto);
}

}  // namespace

int main(int argc, char** argv) {
#ifndef KOV_LIBCRYPTO_ADIADA
  adiarConfiguracaoOpenssl();  // with libcrypto loaded on first use, done as it loads
#endif
  host::sinalDeCanoPadrao();
  std::optional<Pedido> pendente;
  if (argc >= 3 && std::strcmp(argv[1], kMarcaFrente) == 0) {
    // Executed by kov-assinador: its path stands for this program's (manifests, reports).
    usarExecutavel(argv[0]);
    pendente = lerPendente(argv[2]);
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  host::EntradaFd entrada(STDIN_FILENO);
  // Serving, the channel is set aside before any store code (NSS's token included) runs
  // here; the other roles print to the terminal as usual.
  const bool servindo = (args.empty() || host::papelDe(args[0]) == host::Papel::Servir) && ::isatty(STDIN_FILENO) != 1;
  const int canalFd = servindo ? host::guardarCanal() : STDOUT_FILENO;
  host::SaidaFd saida(canalFd);

  host::Ambiente amb;
  amb.instalar = [](const std::vector<std::string>& a) { return instalar(a); };
  amb.desinstalar = [] { return desinstalar(); };
  amb.avisar = [](const std::string& titulo, const std::string& texto) { avisar(executorPadrao(), titulo, texto); };
  amb.escreverSaida = [](std::string_view t) { escreverFd(STDOUT_FILENO, t); };
  amb.escreverErro = [](std::string_view t) { escreverFd(STDERR_FILENO, t); };
  amb.entradaTerminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  amb.novaLoja = [] { return novaLoja(executorPadrao()); };
  amb.diagnostico = [] {
    // Built in memory and written at once: <iostream> would add start-up work to every run.
    std::ostringstream relatorio;
    const int status = diagnostico(relatorio, executorPadrao());
    escreverFd(STDOUT_FILENO, relatorio.str());
    return status;
  };
  amb.entrada = &entrada;
  amb.pendente = std::move(pendente);
  amb.saida = &saida;
  // Ends at once: no destructors, no flushing; every answer is already out in one write.
  amb.encerrar = [] { _exit(0); };
  amb.fimDaEntrada = [] { _exit(0); };
  // A dialog open for a reader that has gone is closed, nothing is signed, the host ends.
  // The channel is the host's: handed to the dialogs here, to the store when it opens.
  static CanalVigiado canal;
  amb.aoServir = [canalFd] {
    canal.vigiar(canalFd, [] { _exit(0); });
    processo::encerrarFilhoComOHost();
    executorPadrao().VigiarCanal(&canal);
  };
  return host::executar(args, amb);
}
