// Feeds arbitrary bytes to the request loop as if they came from the browser, and checks
// that every answer that leaves is one well-formed frame of valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "comum/json_leitor.h"
#include "host/fluxo.h"
#include "host/mensagem.h"
#include "host/protocolo.h"
#include "servico/loja.h"

namespace {

using namespace kov;

class LojaVazia final : public Loja {
 public:
  Resultado<Bytes> Assinar(const Certificado&, BytesVista) override { return falha("sem chave"); }
  bool Confirmar(std::uintptr_t, const std::string&, const std::string&) override { return false; }
  Resultado<std::vector<Certificado>> Listar() override { return std::vector<Certificado>{}; }
};

void exigir(bool condicao) {
  if (!condicao) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  host::EntradaMemoria in(std::string(reinterpret_cast<const char*>(dados), tamanho));
  host::SaidaMemoria out;
  LojaVazia loja;
  int encerramentos = 0;
  host::atender(in, out, loja, 0, [&] { ++encerramentos; });

  // Every answer is a complete frame within the limit, holding a JSON object whose first
  // key is "ok".
  host::EntradaMemoria respostas(out.dados());
  std::size_t quadros = 0;
  for (;;) {
    auto corpo = host::lerMensagem(respostas);
    if (!corpo) {
      exigir(host::ehFimDaEntrada(corpo.error()));
      break;
    }
    ++quadros;
    auto v = json::ler(comoTexto(*corpo));
    exigir(v.has_value());
    exigir(v->tipo == json::Tipo::Objeto && !v->membros.empty() && v->membros[0].first == "ok");
  }
  exigir(quadros == out.escritas());
  return 0;
}
