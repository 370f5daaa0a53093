// Heap at its peak while the request loop refuses a 1 MiB batch of tiny items. This
// program counts every byte allocated through operator new, so it runs on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "apoio_host.h"
#include "host/mensagem.h"
#include "host/protocolo.h"

namespace {

std::atomic<std::size_t> gVivos{0};
std::atomic<std::size_t> gPico{0};

// Each block carries its size in front, so that the count comes back down on delete.
constexpr std::size_t kCabeca = alignof(std::max_align_t);

void* alocar(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kCabeca));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  const std::size_t agora = gVivos.fetch_add(n) + n;
  std::size_t pico = gPico.load();
  while (agora > pico && !gPico.compare_exchange_weak(pico, agora)) {
  }
  return p + kCabeca;
}

void liberar(void* q) noexcept {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kCabeca;
  gVivos.fetch_sub(*reinterpret_cast<std::size_t*>(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return alocar(n); }
void* operator new[](std::size_t n) { return alocar(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return alocar(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { liberar(p); }
void operator delete[](void* p) noexcept { liberar(p); }
void operator delete(void* p, std::size_t) noexcept { liberar(p); }
void operator delete[](void* p, std::size_t) noexcept { liberar(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { liberar(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { liberar(p); }

namespace kov::host {
namespace {

// A whole frame of empty items: hundreds of thousands of them, all refused at once. What
// the refusal may cost on top of the frame is a few copies of its bytes, never a record
// per item.
TEST(MemoriaDoLote, QuadroDeItensMinusculosCustaPoucoAlemDoProprioQuadro) {
  const std::string inicio = R"({"acao":"assinar_lote","origem":"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi","dados":{"id":"AB","itens":[{})";
  const std::string fim = "]}}";
  std::string corpo = inicio;
  std::size_t itens = 1;
  while (corpo.size() + 3 + fim.size() <= limiteMensagem) {
    corpo += ",{}";
    ++itens;
  }
  corpo += fim;
  ASSERT_LE(corpo.size(), limiteMensagem);
  EntradaMemoria entrada(teste::quadro(corpo));
  corpo = std::string();
  SaidaMemoria saida;
  teste::LojaContadora loja;

  const std::size_t antes = gVivos.load();
  gPico.store(antes);
  atender(entrada, saida, loja, 0, [] {});
  const std::size_t acima = gPico.load() - antes;

  RecordProperty("itens", std::to_string(itens));
  RecordProperty("bytes_acima_no_pico", std::to_string(acima));
  EXPECT_EQ(loja.chamadas, 0);
  const std::string esperada =
      R"({"ok":false,"erro":"O lote tem )" + std::to_string(itens) + R"( documentos; o máximo é 50.","codigo":"pedido"})";
  EXPECT_EQ(saida.dados().substr(4), esperada);
  EXPECT_LE(acima, limiteMensagem + 4 * 1024 * 1024) << itens << " items peaked " << acima << " bytes above the start";
}

}  // namespace
}  // namespace kov::host
