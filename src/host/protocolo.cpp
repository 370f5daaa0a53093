#include "host/protocolo.h"

#include <utility>

#include "atualizacao/atualizacao.h"
#include "comum/extensoes.h"
#include "comum/json.h"
#include "host/mensagem.h"
#include "servico/assinatura.h"
#include "servico/listagem.h"

#ifndef KOV_SITE
#error "KOV_SITE (host of the maker's web site) must be defined by the build"
#endif

namespace kov::host {
namespace {

constexpr std::string_view origensPermitidas[] = {
    "https://" KOV_SITE,
    "https://www." KOV_SITE,
    "app://kov-pdf-desktop",
};

ResultadoAcao ping(const Pedido&, Loja&, std::uintptr_t) {
  json::Escritor e;
  e.abrirObjeto().chave("protocolo").inteiro(versaoProtocolo).chave("versao").texto(versaoAtual).fecharObjeto();
  return sucessoAcao(e.tirar());
}

ResultadoAcao tratarListar(const Pedido&, Loja& loja, std::uintptr_t) { return listar(loja); }
ResultadoAcao tratarVerificarAtualizacao(const Pedido&, Loja&, std::uintptr_t) { return verificarAtualizacao(); }
ResultadoAcao tratarAtualizar(const Pedido&, Loja& loja, std::uintptr_t janelaPai) {
  return atualizar(loja, janelaPai);
}

// One line per action: its name, matched byte for byte, and the handler.
struct Acao {
  std::string_view nome;
  ResultadoAcao (*tratar)(const Pedido& pedido, Loja& loja, std::uintptr_t janelaPai);
};
constexpr Acao acoes[] = {
    {"ping", ping},
    {"listar", tratarListar},
    {"assinar", assinar},
    {"assinar_lote", assinarLote},
    {"verificar_atualizacao", tratarVerificarAtualizacao},
    {"atualizar", tratarAtualizar},
};

}  // namespace

bool origemPermitida(std::string_view origem) {
  // The accepted origins are bare scheme://host texts, so an exact match already refuses
  // paths, a trailing "/", queries, fragments, user information, ports and case variants.
  for (std::string_view o : origensPermitidas) {
    if (origem == o) return true;
  }
  return origemDeExtensaoKov(origem);
}

ResultadoAcao processar(BytesVista corpo, Loja& loja, std::uint64_t janelaPai) {
  Pedido pedido;
  json::Campos campos;
  campos.texto("acao", &pedido.Acao).bruto("dados", &pedido.Dados).texto("origem", &pedido.Origem);
  if (!json::decodificar(comoTexto(corpo), campos)) return falhaAcao("Pedido inválido.", "pedido");
  if (!origemPermitida(pedido.Origem)) {
    return falhaAcao("Este site não está autorizado a usar o KOV Assinador.", "origem");
  }
  for (const Acao& a : acoes) {
    if (a.nome == pedido.Acao) return a.tratar(pedido, loja, static_cast<std::uintptr_t>(janelaPai));
  }
  return falhaAcao("Ação desconhecida.", "acao");
}

Resultado<std::string> codificarResposta(const ResultadoAcao& r) {
  json::Escritor e;
  e.abrirObjeto().chave("ok").booleano(r.OK);
  if (!r.Mensagem.empty()) e.chave("erro").texto(r.Mensagem);
  if (!r.Codigo.empty()) e.chave("codigo").texto(r.Codigo);
  // The payload (a listing can be a whole frame) is checked and copied, never built as a tree.
  if (r.Dados) e.chave("dados").bruto(*r.Dados);
  e.fecharObjeto();
  if (e.erro()) return falha(comContexto("dados da resposta", e.erro()));
  return e.tirar();
}

void atender(Entrada& entrada, Saida& saida, const Processador& processar,
             const std::function<void()>& encerrar) {
  for (;;) {
    auto corpo = lerMensagem(entrada);
    if (!corpo) return;
    const ResultadoAcao r = processar(*corpo);
    auto texto = codificarResposta(r);
    if (!texto) continue;  // nothing is sent for an answer that cannot be encoded
    // A failed write is not looked at: a vanished reader ends the process through
    // SIGPIPE, and any other failure leaves nothing better to do than read on.
    (void)escreverMensagem(saida, *texto);
    if (r.Encerrar) encerrar();
  }
}

void atender(Entrada& entrada, Saida& saida, Loja& loja, std::uint64_t janelaPai,
             const std::function<void()>& encerrar) {
  atender(entrada, saida, [&](BytesVista corpo) { return processar(corpo, loja, janelaPai); }, encerrar);
}

}  // namespace kov::host
