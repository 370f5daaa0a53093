// Requests per second of the request loop itself: 10,000 pings through atender over
// in-memory streams (framing, decoding, origin check, dispatch, encoding).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/fluxo.h"
#include "host/protocolo.h"
#include "servico/loja.h"

namespace {

using namespace kov;

// Store that fails every signature, refuses every confirmation and lists nothing; a ping reaches
// none of these, so only the request loop is timed.
class LojaVazia final : public Loja {
 public:
  Resultado<Bytes> Assinar(const Certificado&, BytesVista) override { return falha("sem chave"); }
  bool Confirmar(std::uintptr_t, const std::string&, const std::string&) override { return false; }
  Resultado<std::vector<Certificado>> Listar() override { return std::vector<Certificado>{}; }
};

// Prefixes the body with its length as four little-endian bytes: a 300-byte body gets 0x2C 0x01
// 0x00 0x00 in front.
std::string quadro(const std::string& corpo) {
  std::string q(4, '\0');
  const auto n = static_cast<std::uint32_t>(corpo.size());
  for (int i = 0; i < 4; ++i) q[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return q + corpo;
}

void BM_DezMilPings(benchmark::State& state) {
  constexpr int pedidos = 10000;
  const std::string um =
      quadro(R"({"acao":"ping","origem":"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi"})");
  std::string entrada;
  entrada.reserve(um.size() * pedidos);
  for (int i = 0; i < pedidos; ++i) entrada += um;
  LojaVazia loja;
  // Fresh streams are built with timing paused, so each timed pass is atender alone over all
  // 10,000 frames.
  for (auto _ : state) {
    state.PauseTiming();
    host::EntradaMemoria in(entrada);
    host::SaidaMemoria out;
    state.ResumeTiming();
    host::atender(in, out, loja, 0, [] {});
    // Each ping must produce exactly one write; fewer means a request was dropped or rejected.
    if (out.escritas() != pedidos) state.SkipWithError("respostas faltando");
    benchmark::DoNotOptimize(out.dados().data());
  }
  state.SetItemsProcessed(state.iterations() * pedidos);
}
BENCHMARK(BM_DezMilPings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
