#include "host/porta.h"

#include <utility>

#include "comum/extensoes.h"
#include "comum/json.h"
#include "host/acoes.h"
#include "host/mensagem.h"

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

ResultadoAcao ping() {
  json::Escritor e;
  e.abrirObjeto().chave("protocolo").inteiro(versaoProtocolo).chave("versao").texto(versaoAtual).fecharObjeto();
  return sucessoEscrito(e.tirar());
}

}  // namespace

bool origemPermitida(std::string_view origem) {
  // The accepted origins are bare scheme://host texts, so an exact match already refuses
  // paths, a trailing "/", queries, fragments, user information, ports and case variants.
  for (std::string_view o : origensPermitidas) {
    if (origem == o) return true;
  }
  return origemDeExtensaoKov(origem);
}

bool acaoDaLoja(std::string_view acao) {
  const LinhaAcao* a = acaoPorNome(acao);
  return a != nullptr && a->daLoja;
}

std::optional<ResultadoAcao> responderSemLoja(BytesVista corpo, Pedido& pedido) {
  pedido = Pedido{};
  json::Campos campos;
  campos.texto("acao", &pedido.Acao).bruto("dados", &pedido.Dados).texto("origem", &pedido.Origem);
  if (!json::decodificar(comoTexto(corpo), campos)) return falhaAcao("Pedido inválido.", "pedido");
  if (!origemPermitida(pedido.Origem)) {
    return falhaAcao("Este site não está autorizado a usar o KOV Assinador.", "origem");
  }
  const LinhaAcao* a = acaoPorNome(pedido.Acao);
  if (a == nullptr) return falhaAcao("Ação desconhecida.", "acao");
  if (a->daLoja) return std::nullopt;
  return ping();
}

Resultado<std::string> codificarResposta(const ResultadoAcao& r) {
  json::Escritor e;
  e.reservar((r.Dados ? r.Dados->size() : 0) + r.Mensagem.size() + r.Codigo.size() + 64);
  e.abrirObjeto().chave("ok").booleano(r.OK);
  if (!r.Mensagem.empty()) e.chave("erro").texto(r.Mensagem);
  if (!r.Codigo.empty()) e.chave("codigo").texto(r.Codigo);
  // The payload (a listing can be a whole frame) is copied, never built as a tree; one
  // from elsewhere is checked on the way.
  if (r.Dados && r.DadosEscritos) {
    e.chave("dados").escrito(*r.Dados);
  } else if (r.Dados) {
    e.chave("dados").bruto(*r.Dados);
  }
  e.fecharObjeto();
  if (e.erro()) return falha(comContexto("dados da resposta", e.erro()));
  return e.tirar();
}

bool responder(Saida& saida, const ResultadoAcao& r, const std::function<void()>& encerrar) {
  if (r.OK && r.DadosEscritos && r.Dados && r.Mensagem.empty() && r.Codigo.empty()) {
    if (!escreverSucesso(saida, *r.Dados)) return false;
    if (r.Encerrar) encerrar();
    return true;
  }
  auto texto = codificarResposta(r);
  if (!texto) return true;  // nothing is sent for an answer that cannot be encoded
  // A vanished reader ends the process through SIGPIPE; should a write fail any other
  // way, nothing more is served (nor signed) for a reader we cannot answer.
  if (!escreverMensagem(saida, *texto)) return false;
  if (r.Encerrar) encerrar();
  return true;
}

void atender(Entrada& entrada, Saida& saida, const Processador& processar,
             const std::function<void()>& encerrar) {
  for (;;) {
    auto corpo = lerMensagem(entrada);
    if (!corpo) return;
    if (!responder(saida, processar(*corpo), encerrar)) return;
  }
}

}  // namespace kov::host
