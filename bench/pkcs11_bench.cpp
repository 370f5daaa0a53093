// The PKCS#11 store on SoftHSM2 against raw PKCS#11 calls on the same token in the same
// run: listing 1, 10 and 100 certificates (goal: at most 1.3x the raw enumeration) and a
// batch of 50 signatures in one login (goal: at most 1.1x a raw C_Sign loop). On a busy
// machine run it with --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true:
// the ratios then compare medians taken side by side.
#include <benchmark/benchmark.h>

#include "razao.h"
#include <p11-kit/p11-kit.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "apoio_pkcs11.h"
#include "certstore/certstore.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "loja/pedido_pin.h"

namespace {

using namespace kov;
using namespace kov::teste;

constexpr const char* kPin = "1234";

// One SoftHSM2 folder per size, so each listing sees exactly its own certificates.
struct Token {
  std::unique_ptr<SoftHSM> hsm;
  CertTeste primeiro;
};

Token& token(int n) {
  static std::map<int, Token> tokens;
  auto it = tokens.find(n);
  if (it != tokens.end()) {
    setenv("SOFTHSM2_CONF", (it->second.hsm->pastaTokens().parent_path() / "softhsm2.conf").c_str(), 1);
    return it->second;
  }
  Token t;
  t.hsm = std::make_unique<SoftHSM>();
  t.hsm->novoToken("Bench", kPin);
  std::vector<std::pair<CertTeste, Bytes>> itens;
  for (int i = 0; i < n; ++i) {
    Opcoes o;
    o.sujeito = {{"CN", "Titular " + std::to_string(i)}};
    o.serie = i + 1;
    o.chave = chaveFixa(Algoritmo::RSA, i % 4);
    itens.emplace_back(emitir(o), Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  }
  t.hsm->importarVarios("Bench", kPin, itens);
  t.primeiro = itens.front().first;
  return tokens.emplace(n, std::move(t)).first->second;
}

certstore::pkcs11::Settings ajustes(ExecutorDialogo* d) {
  certstore::pkcs11::Settings s;
  s.registeredModules = false;
  s.modulePaths = {kSoftHSM};
  if (d != nullptr) s.pins = std::make_shared<kov::PedidoPin>(*d);
  return s;
}

// Module loaded once, like the store that keeps its modules.
struct Modulo {
  CK_FUNCTION_LIST* f = p11_kit_module_load(kSoftHSM, 0);
  Modulo() { p11_kit_module_initialize(f); }
  ~Modulo() {
    p11_kit_module_finalize(f);
    p11_kit_module_release(f);
  }
};

std::vector<CK_OBJECT_HANDLE> procurar(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
  std::vector<CK_OBJECT_HANDLE> r;
  CK_OBJECT_HANDLE lote[64];
  CK_ULONG achados = 0;
  f->C_FindObjectsInit(h, t, n);
  do {
    f->C_FindObjects(h, lote, 64, &achados);
    r.insert(r.end(), lote, lote + achados);
  } while (achados == 64);
  f->C_FindObjectsFinal(h);
  return r;
}

void BM_ListarLoja(benchmark::State& st) {
  Token& t = token(static_cast<int>(st.range(0)));
  (void)t;
  certstore::pkcs11::PKCS11Store loja(ajustes(nullptr));
  for (auto _ : st) {
    auto ids = loja.Identities();
    if (!ids || ids->size() != static_cast<std::size_t>(st.range(0))) st.SkipWithError("listing");
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_ListarLoja)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same PKCS#11 work without the store: slots, token info, one session, certificate
// values and ids, one key search.
void BM_ListarBruto(benchmark::State& st) {
  token(static_cast<int>(st.range(0)));
  Modulo m;
  CK_FUNCTION_LIST* f = m.f;
  for (auto _ : st) {
    CK_SLOT_ID slots[8];
    CK_ULONG ns = 8;
    f->C_GetSlotList(CK_TRUE, slots, &ns);
    std::size_t total = 0;
    for (CK_ULONG i = 0; i < ns; ++i) {
      CK_TOKEN_INFO ti;
      if (f->C_GetTokenInfo(slots[i], &ti) != CKR_OK || !(ti.flags & CKF_TOKEN_INITIALIZED)) continue;
      CK_SESSION_HANDLE h;
      f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &h);
      CK_OBJECT_CLASS cc = CKO_CERTIFICATE;
      CK_ATTRIBUTE tc[] = {{CKA_CLASS, &cc, sizeof cc}};
      for (CK_OBJECT_HANDLE o : procurar(f, h, tc, 1)) {
        CK_ATTRIBUTE a[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
        f->C_GetAttributeValue(h, o, a, 2);
        Bytes v(a[0].ulValueLen), id(a[1].ulValueLen);
        a[0].pValue = v.data();
        a[1].pValue = id.data();
        f->C_GetAttributeValue(h, o, a, 2);
        benchmark::DoNotOptimize(v);
        ++total;
      }
      CK_OBJECT_CLASS ck = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE tk[] = {{CKA_CLASS, &ck, sizeof ck}};
      benchmark::DoNotOptimize(procurar(f, h, tk, 1));
      f->C_CloseSession(h);
    }
    if (total != static_cast<std::size_t>(st.range(0))) st.SkipWithError("raw listing");
  }
}
BENCHMARK(BM_ListarBruto)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<Bytes> digests50() {
  std::vector<Bytes> d;
  for (int i = 0; i < 50; ++i) d.push_back(sha256("documento " + std::to_string(i)));
  return d;
}

void BM_LoteLoja(benchmark::State& st) {
  token(1);
  DialogoFalso dialogo;
  certstore::pkcs11::PKCS11Store loja(ajustes(&dialogo));
  auto ids = loja.Identities();
  if (!ids || ids->empty()) {
    st.SkipWithError("no identity");
    return;
  }
  auto* lote = dynamic_cast<certstore::BatchSigner*>(ids->front().get());
  const auto d = digests50();
  for (auto _ : st) {
    dialogo.digitar(kPin);
    auto r = lote->SignMany(d, certstore::SignerOpts{certstore::Hash::SHA256});
    if (!r) st.SkipWithError(r.error()->Error().c_str());
    benchmark::DoNotOptimize(r);
    dialogo.pedidos.clear();
  }
}
BENCHMARK(BM_LoteLoja)->Unit(benchmark::kMillisecond)->UseRealTime();

// Session, login, key search, 50 x (C_SignInit + C_Sign) over a DigestInfo, logout, close.
void BM_LoteBruto(benchmark::State& st) {
  token(1);
  Modulo m;
  CK_FUNCTION_LIST* f = m.f;
  CK_SLOT_ID slots[8];
  CK_ULONG ns = 8;
  f->C_GetSlotList(CK_TRUE, slots, &ns);
  CK_SLOT_ID slot = slots[0];
  for (CK_ULONG i = 0; i < ns; ++i) {
    CK_TOKEN_INFO ti;
    if (f->C_GetTokenInfo(slots[i], &ti) == CKR_OK && (ti.flags & CKF_TOKEN_INITIALIZED)) slot = slots[i];
  }
  static const std::uint8_t prefixo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const auto d = digests50();
  for (auto _ : st) {
    CK_SESSION_HANDLE h;
    f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 4);
    CK_OBJECT_CLASS ck = CKO_PRIVATE_KEY;
    std::uint8_t id[] = {0, 0};
    CK_ATTRIBUTE tk[] = {{CKA_CLASS, &ck, sizeof ck}, {CKA_ID, id, sizeof id}};
    auto chaves = procurar(f, h, tk, 2);
    if (chaves.empty()) {
      st.SkipWithError("no key");
      break;
    }
    CK_MECHANISM mec{CKM_RSA_PKCS, nullptr, 0};
    std::uint8_t sig[512];
    for (const Bytes& x : d) {
      Bytes dados(prefixo, prefixo + sizeof prefixo);
      dados.insert(dados.end(), x.begin(), x.end());
      f->C_SignInit(h, &mec, chaves[0]);
      CK_ULONG n = sizeof sig;
      if (f->C_Sign(h, dados.data(), dados.size(), sig, &n) != CKR_OK) st.SkipWithError("C_Sign");
    }
    f->C_Logout(h);
    f->C_CloseSession(h);
  }
}
BENCHMARK(BM_LoteBruto)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kov::bench::Relator relator;
  benchmark::RunSpecifiedBenchmarks(&relator);
  // Wall clock: the store calls each module on a thread of its own, so the timed thread's
  // CPU time would leave the module's work out.
  relator.razao("listar 1 / bruto", "BM_ListarLoja/1/real_time", "BM_ListarBruto/1/real_time", 1.3);
  relator.razao("listar 10 / bruto", "BM_ListarLoja/10/real_time", "BM_ListarBruto/10/real_time", 1.3);
  relator.razao("listar 100 / bruto", "BM_ListarLoja/100/real_time", "BM_ListarBruto/100/real_time", 1.3);
  relator.razao("lote de 50 / C_Sign bruto", "BM_LoteLoja/real_time", "BM_LoteBruto/real_time", 1.1);
  benchmark::Shutdown();
  return 0;
}
