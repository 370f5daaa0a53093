// Entry of kov-assinador: wires the real streams, store and side roads into the entry.
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/fluxo.h"
#include "host/linha_comando.h"
#include "loja/dialogo.h"
#include "registro/registro.h"
#include "servico/loja.h"

namespace {

using namespace kov;

// Stand-in store until the keychain-backed one is wired: holds no certificate, so the
// listing is empty and nothing can be confirmed or signed.
class LojaVazia final : public Loja {
 public:
  Resultado<Bytes> Assinar(const Certificado&, BytesVista) override {
    return falha("nenhum certificado disponível");
  }
  bool Confirmar(std::uintptr_t, const std::string&, const std::string&) override { return false; }
  Resultado<std::vector<Certificado>> Listar() override { return std::vector<Certificado>{}; }
};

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
  amb.avisar = [](const std::string& titulo, const std::string& texto) { avisar(titulo, texto); };
  amb.escreverSaida = [](std::string_view t) { escreverFd(STDOUT_FILENO, t); };
  amb.escreverErro = [](std::string_view t) { escreverFd(STDERR_FILENO, t); };
  amb.novaLoja = [] { return std::make_unique<LojaVazia>(); };
  amb.entrada = &entrada;
  amb.saida = &saida;
  // Ends at once: no destructors, no flushing; every answer is already out in one write.
  amb.encerrar = [] { _exit(0); };
  return host::executar(args, amb);
}
