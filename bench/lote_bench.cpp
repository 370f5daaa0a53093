// A batch of 50 digests signed with RSA-2048 through an in-memory store that signs in
// process, against 50 raw OpenSSL sign + verify in the same run. The batch adds JSON,
// Base64, the prompt and the store's bookkeeping on top; the goal is at most 1.1x.
#include <benchmark/benchmark.h>

#include "razao.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "apoio/fabrica_certificados.h"
#include "apoio/loja_falsa.h"
#include "comum/b64.h"
#include "comum/json_escritor.h"
#include "servico/assinatura.h"

namespace {

using namespace kov;
using namespace kov::teste;

struct Cenario {
  CertTeste cert;
  std::vector<Bytes> digests;
  Pedido pedido;
  Cenario() {
    Opcoes o;
    o.chave = chaveFixa(Algoritmo::RSA, 0, 2048);
    cert = emitir(o);
    json::Escritor e;
    e.abrirObjeto().chave("id").texto(impressao(*cert.cert)).chave("itens").abrirLista();
    for (int i = 0; i < 50; ++i) {
      digests.push_back(sha256("documento " + std::to_string(i)));
      e.abrirObjeto().chave("hash_b64").texto(b64(digests.back()));
      e.chave("documento").texto("documento " + std::to_string(i) + ".pdf").fecharObjeto();
    }
    e.fecharLista().fecharObjeto();
    pedido = Pedido{"assinar_lote", e.tirar(), "chrome-extension://pjemcagbholkfindjcpgeoamblhkndfi"};
  }
};

Cenario& cenario() {
  static Cenario c;
  return c;
}

void BM_AssinarLote(benchmark::State& st) {
  Cenario& c = cenario();
  LojaFalsaLote loja;
  loja.adicionar(c.cert);
  for (auto _ : st) {
    ResultadoAcao r = assinarLote(c.pedido, loja, 0);
    if (!r.OK) st.SkipWithError(r.Mensagem.c_str());
    benchmark::DoNotOptimize(r);
    loja.digestsAssinados.clear();  // the fake store's record would grow without end
  }
}
BENCHMARK(BM_AssinarLote)->Unit(benchmark::kMillisecond);

void BM_PisoOpenSSL(benchmark::State& st) {
  Cenario& c = cenario();
  EVP_PKEY* chave = c.cert.chave.get();
  for (auto _ : st) {
    for (const Bytes& d : c.digests) {
      const Bytes s = assinarDigest(chave, d);
      std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(chave, nullptr),
                                                                      EVP_PKEY_CTX_free);
      EVP_PKEY_verify_init(ctx.get());
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
      if (EVP_PKEY_verify(ctx.get(), s.data(), s.size(), d.data(), d.size()) != 1) st.SkipWithError("verify");
    }
  }
}
BENCHMARK(BM_PisoOpenSSL)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  cenario();
  kov::bench::Relator relator;
  benchmark::RunSpecifiedBenchmarks(&relator);
  relator.razao("assinarLote / piso OpenSSL", "BM_AssinarLote", "BM_PisoOpenSSL", 1.1);
  benchmark::Shutdown();
  return 0;
}
