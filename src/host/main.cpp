// Entry of kov-assinador: wires the real streams, store and side roads into the entry.
// The dialog runner, executorPadrao(), is whichever one the executable links: the product
// links the real one, its test build a scripted one.
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <sstream>
#include <vector>

#include "diagnostico/diagnostico.h"
#include "host/fluxo.h"
#include "host/linha_comando.h"
#include "dialogo/dialogo.h"
#include "loja/loja_mac.h"
#include "registro/registro.h"
#include "servico/loja.h"

namespace {

using namespace kov;

void escreverFd(int fd, std::string_view texto) {
  host::SaidaFd saida(fd);
  (void)saida.escrever(vista(texto));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  host::EntradaFd entrada(STDIN_FILENO);
  host::SaidaFd saida(STDOUT_FILENO);

  host::Ambiente amb;
  amb.instalar = [](const std::vector<std::string>& a) { return instalar(a); };
  amb.desinstalar = [] { return desinstalar(); };
  amb.avisar = [](const std::string& titulo, const std::string& texto) { avisar(executorPadrao(), titulo, texto); };
  amb.escreverSaida = [](std::string_view t) { escreverFd(STDOUT_FILENO, t); };
  amb.escreverErro = [](std::string_view t) { escreverFd(STDERR_FILENO, t); };
  amb.novaLoja = [] { return novaLoja(executorPadrao()); };
  amb.diagnostico = [] {
    // Built in memory and written at once: <iostream> would add start-up work to every run.
    std::ostringstream relatorio;
    const int status = diagnostico(relatorio, executorPadrao());
    escreverFd(STDOUT_FILENO, relatorio.str());
    return status;
  };
  amb.entrada = &entrada;
  amb.saida = &saida;
  // Ends at once: no destructors, no flushing; every answer is already out in one write.
  amb.encerrar = [] { _exit(0); };
  return host::executar(args, amb);
}
