// JSON reading and writing at the frame limit (1 MiB), and Base64 of 1 MiB, against a
// plain memcpy of the same size as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "comum/b64.h"
#include "comum/json.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string pedidoGrande() {
  // A batch request with as many items as fit in about 1 MiB.
  kov::json::Escritor e;
  e.abrirObjeto().chave("acao").texto("assinar_lote").chave("origem").texto("app://kov-pdf-desktop");
  e.chave("dados").abrirObjeto().chave("id").texto("0123456789ABCDEF0123456789ABCDEF01234567");
  e.chave("itens").abrirLista();
  // The size is checked before each item is added, so the last item can push the text past kMiB -
  // 200 by up to one item's length.
  for (int i = 0; e.resultado().size() < kMiB - 200; ++i) {
    e.abrirObjeto()
        .chave("hash_b64").texto("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=")
        .chave("documento").texto("Contrato de prestação de serviços nº " + std::to_string(i) + ".pdf")
        .fecharObjeto();
  }
  // Closes the item list, the dados object and the outer object, in the reverse order they were
  // opened.
  e.fecharLista().fecharObjeto().fecharObjeto();
  return e.tirar();
}

void BM_LerPedido(benchmark::State& state) {
  const std::string texto = pedidoGrande();
  for (auto _ : state) {
    std::string acao, origem, dados;
    // Only three top-level fields are taken, with dados kept as raw text and not parsed into a
    // tree. The byte rate counts the whole request text.
    auto r = kov::json::decodificar(
        texto, kov::json::Campos().texto("acao", &acao).texto("origem", &origem).bruto("dados", &dados));
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(dados.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * texto.size()));
}
BENCHMARK(BM_LerPedido)->Unit(benchmark::kMillisecond);

void BM_LerLote(benchmark::State& state) {
  // The payload of the same request, read into a full tree as the batch handler does.
  const std::string texto = pedidoGrande();
  // The raw text of dados is pulled out once, before timing, so the loop measures only building
  // the full tree of the payload.
  const std::string dados(kov::json::ler(texto)->membro("dados")->bruto);
  for (auto _ : state) benchmark::DoNotOptimize(kov::json::ler(dados));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dados.size()));
}
BENCHMARK(BM_LerLote)->Unit(benchmark::kMillisecond);

void BM_EscreverEnvelope(benchmark::State& state) {
  // An answer payload of about 1 MiB put into the envelope as raw JSON.
  std::string dados = "{\"certificados\":[";
  while (dados.size() < kMiB - 200) dados += R"({"id":"0123456789ABCDEF","nome":"JOSÉ \u003cX\u003e","tipo":"A1"},)";
  // Every appended item ends with a comma. The last comma becomes the list's closing bracket, and
  // the next line closes the object.
  dados.back() = ']';
  dados += '}';
  for (auto _ : state) {
    kov::json::Escritor e;
    // The payload goes in unescaped through bruto, so the pass mostly measures copying about 1 MiB
    // into the envelope.
    e.abrirObjeto().chave("ok").booleano(true).chave("dados").bruto(dados).fecharObjeto();
    benchmark::DoNotOptimize(e.resultado().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dados.size()));
}
BENCHMARK(BM_EscreverEnvelope)->Unit(benchmark::kMillisecond);

void BM_EscreverResposta(benchmark::State& state) {
  // A listing-like answer: items with a Base64 certificate and a few texts.
  const std::string der(1200, '\x5A');
  const std::string cert = kov::b64(kov::vista(der));
  // 1200 DER bytes give 1600 Base64 characters. With about 300 bytes of other fields per item,
  // 1048576 / 1900 gives 551 items, close to 1 MiB.
  const int itens = static_cast<int>(kMiB / (cert.size() + 300));
  std::size_t tamanho = 0;
  for (auto _ : state) {
    kov::json::Escritor e;
    e.abrirObjeto().chave("ok").booleano(true).chave("dados").abrirObjeto().chave("certificados").abrirLista();
    for (int i = 0; i < itens; ++i) {
      e.abrirObjeto()
          .chave("id").texto("0123456789ABCDEF0123456789ABCDEF01234567")
          .chave("nome").texto("JOSÉ DA SILVA <teste> & CIA:12345678000199")
          .chave("emissor").texto("AC SOLUTI Multipla v5")
          .chave("tipo").texto("A1")
          .chave("icp_brasil").booleano(true)
          .chave("valido_ate_em").texto("2026-05-01T12:00:00Z")
          .chave("certificado_b64").texto(cert)
          .fecharObjeto();
    }
    e.fecharLista().fecharObjeto().fecharObjeto();
    // Kept from the last pass and used for the byte rate, since every pass writes the same text.
    tamanho = e.resultado().size();
    benchmark::DoNotOptimize(e.resultado().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tamanho));
}
BENCHMARK(BM_EscreverResposta)->Unit(benchmark::kMillisecond);

void BM_B64Codificar(benchmark::State& state) {
  // 1 MiB is not a multiple of 3, so the output ends in padding: 349,526 groups give 1,398,104
  // characters.
  const std::vector<std::uint8_t> dados(kMiB, 0xA7);
  for (auto _ : state) benchmark::DoNotOptimize(kov::b64(dados));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_B64Codificar)->Unit(benchmark::kMillisecond);

void BM_B64Decodificar(benchmark::State& state) {
  const std::vector<std::uint8_t> dados(kMiB, 0xA7);
  // Encoded once before timing. The rate counts decoded bytes (kMiB), not the longer text.
  const std::string texto = kov::b64(dados);
  for (auto _ : state) benchmark::DoNotOptimize(kov::b64Decodificar(texto));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_B64Decodificar)->Unit(benchmark::kMillisecond);

void BM_MemcpyPiso(benchmark::State& state) {
  const std::vector<char> origem(kMiB, 'x');
  std::vector<char> destino(kMiB);
  for (auto _ : state) {
    std::memcpy(destino.data(), origem.data(), kMiB);
    // The optimizer may not drop the copy even though its result is never read.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_MemcpyPiso)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
