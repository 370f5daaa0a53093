#include "host/protocolo.h"

#include "atualizacao/atualizacao.h"
#include "servico/assinatura.h"
#include "servico/listagem.h"

namespace kov::host {
namespace {

ResultadoAcao tratarListar(const Pedido&, Loja& loja, std::uintptr_t) { return listar(loja); }
ResultadoAcao tratarVerificarAtualizacao(const Pedido&, Loja&, std::uintptr_t) { return verificarAtualizacao(); }
ResultadoAcao tratarAtualizar(const Pedido&, Loja& loja, std::uintptr_t janelaPai) {
  return atualizar(loja, janelaPai);
}

// One line per action of the store (porta.cpp answers the rest): its name, matched byte
// for byte, and the handler.
struct Acao {
  std::string_view nome;
  ResultadoAcao (*tratar)(const Pedido& pedido, Loja& loja, std::uintptr_t janelaPai);
};
constexpr Acao acoes[] = {
    {"listar", tratarListar},
    {"assinar", assinar},
    {"assinar_lote", assinarLote},
    {"verificar_atualizacao", tratarVerificarAtualizacao},
    {"atualizar", tratarAtualizar},
};

}  // namespace

ResultadoAcao processar(BytesVista corpo, Loja& loja, std::uint64_t janelaPai) {
  Pedido pedido;
  if (auto r = responderSemLoja(corpo, pedido)) return std::move(*r);
  for (const Acao& a : acoes) {
    if (a.nome == pedido.Acao) return a.tratar(pedido, loja, static_cast<std::uintptr_t>(janelaPai));
  }
  return falhaAcao("Ação desconhecida.", "acao");
}

void atender(Entrada& entrada, Saida& saida, Loja& loja, std::uint64_t janelaPai,
             const std::function<void()>& encerrar) {
  atender(entrada, saida, [&](BytesVista corpo) { return processar(corpo, loja, janelaPai); }, encerrar);
}

}  // namespace kov::host
