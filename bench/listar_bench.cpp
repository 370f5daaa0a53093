// The listing of 1,000 certificates, each with a three-certificate chain, from an
// in-memory store, against its floor: Base64 of the same DER bytes, which the listing
// has to produce anyway. The ratio of the two is printed at the end.
#include <benchmark/benchmark.h>

#include "razao.h"

#include <cstdio>
#include <map>
#include <string>

#include "apoio/fabrica_certificados.h"
#include "apoio/loja_falsa.h"
#include "comum/b64.h"
#include "servico/listagem.h"

namespace {

using namespace kov;
using namespace kov::teste;

struct Cenario {
  LojaFalsa loja;
  std::vector<const Bytes*> ders;  // every DER the listing encodes
  std::size_t bytes = 0;
  Cenario() {
    const Cadeia base = novaCadeia({}, "ICP-Brasil");
    for (int i = 0; i < 1000; ++i) {
      Opcoes o;
      o.sujeito = {{"C", "BR"}, {"O", "ICP-Brasil"}, {"OU", "Pessoa Física"},
                   {"CN", "Titular " + std::to_string((i * 7919) % 1000) + ":12345678900"}};
      o.serie = 10 + i;
      o.usoChave = 1 | 2;
      CertTeste folha = emitir(o, &base.intermediario);
      loja.adicionar(folha, {folha.cert, base.intermediario.cert, base.raiz.cert}, "Apple Keychain (arquivo)");
    }
    for (const Certificado& c : loja.certificados) {
      ders.push_back(&c.Cert->Raw());
      ders.push_back(&c.Cadeia[1]->Raw());
      ders.push_back(&c.Cadeia[2]->Raw());
    }
    for (const Bytes* d : ders) bytes += d->size();
  }
};

Cenario& cenario() {
  static Cenario c;
  return c;
}

void BM_Listar(benchmark::State& st) {
  Cenario& c = cenario();
  for (auto _ : st) {
    ResultadoAcao r = listar(c.loja);
    if (!r.OK) st.SkipWithError("listar falhou");
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * c.bytes));
}
BENCHMARK(BM_Listar)->Unit(benchmark::kMillisecond);

void BM_PisoBase64(benchmark::State& st) {
  Cenario& c = cenario();
  for (auto _ : st) {
    std::size_t total = 0;
    for (const Bytes* d : c.ders) total += b64(*d).size();
    benchmark::DoNotOptimize(total);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * c.bytes));
}
BENCHMARK(BM_PisoBase64)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  cenario();  // make the certificates before timing anything
  kov::bench::Relator relator;
  benchmark::RunSpecifiedBenchmarks(&relator);
  relator.razao("listar / piso Base64", "BM_Listar", "BM_PisoBase64");
  benchmark::Shutdown();
  return 0;
}
