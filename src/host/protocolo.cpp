// The full host's side of the request: the handler of each action of the store (acoes.h
// says which those are), and its loop over the store.
#include "host/protocolo.h"

#include "atualizacao/atualizacao.h"
#include "host/acoes.h"
#include "servico/assinatura.h"
#include "servico/listagem.h"

namespace kov::host {

ResultadoAcao processar(const Pedido& pedido, Loja& loja, std::uint64_t janelaPai) {
  const LinhaAcao* a = acaoPorNome(pedido.Acao);
  if (a != nullptr && a->daLoja) {
    const auto janela = static_cast<std::uintptr_t>(janelaPai);
    switch (a->acao) {
      case Acao::Listar: return listar(loja);
      case Acao::Assinar: return assinar(pedido, loja, janela);
      case Acao::AssinarLote: return assinarLote(pedido, loja, janela);
      case Acao::VerificarAtualizacao: return verificarAtualizacao();
      case Acao::Atualizar: return atualizar(loja, janela);
      case Acao::Ping: break;  // answered without the store
    }
  }
  return falhaAcao("Ação desconhecida.", "acao");
}

ResultadoAcao processar(BytesVista corpo, Loja& loja, std::uint64_t janelaPai) {
  Pedido pedido;
  if (auto r = responderSemLoja(corpo, pedido)) return std::move(*r);
  return processar(pedido, loja, janelaPai);
}

void atender(Entrada& entrada, Saida& saida, Loja& loja, std::uint64_t janelaPai,
             const std::function<void()>& encerrar, const Pedido* pendente) {
  if (pendente != nullptr && !responder(saida, processar(*pendente, loja, janelaPai), encerrar)) return;
  atender(entrada, saida, [&](BytesVista corpo) { return processar(corpo, loja, janelaPai); }, encerrar);
}

}  // namespace kov::host
