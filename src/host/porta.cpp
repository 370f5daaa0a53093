#include "host/porta.h"

#include <utility>

#include "comum/json.h"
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
    "chrome-extension://pjemcagbholkfindjcpgeoamblhkndfi",
    "chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi",
    "chrome-extension://oidlfkbpcmgjaenhodlbkfpicgmjeahn",
};

// Matched byte for byte; protocolo.cpp has the handler of each.
constexpr std::string_view acoesDaLoja[] = {
    "listar", "assinar", "assinar_lote", "verificar_atualizacao", "atualizar",
};

ResultadoAcao ping() {
  json::Escritor e;
  e.abrirObjeto().chave("protocolo").inteiro(versaoProtocolo).chave("versao").texto(versaoAtual).fecharObjeto();
  return sucessoAcao(e.tirar());
}

struct Codificada {
  std::string texto;
  bool instalando = false;  // payload holds "instalando": true (the boolean, not a text)
};

Resultado<Codificada> codificar(const ResultadoAcao& r) {
  Codificada c;
  if (r.Dados) {
    // Only "instalando" is looked at; the rest of the payload (a listing can be a whole
    // frame) is checked here and copied by the writer below, never built as a tree.
    auto v = json::lerMembros(*r.Dados, [](std::string_view chave) { return chave == "instalando"; });
    if (!v) return falha(comContexto("dados da resposta", v.error()));
    if (v->tipo == json::Tipo::Objeto) {
      const json::Valor* m = v->membro("instalando");
      c.instalando = m && m->tipo == json::Tipo::Booleano && m->booleano;
    }
  }
  json::Escritor e;
  e.abrirObjeto().chave("ok").booleano(r.OK);
  if (!r.Mensagem.empty()) e.chave("erro").texto(r.Mensagem);
  if (!r.Codigo.empty()) e.chave("codigo").texto(r.Codigo);
  if (r.Dados) e.chave("dados").bruto(*r.Dados);
  e.fecharObjeto();
  c.texto = e.tirar();
  return c;
}

}  // namespace

bool origemPermitida(std::string_view origem) {
  // The accepted origins are bare scheme://host texts, so an exact match already refuses
  // paths, a trailing "/", queries, fragments, user information, ports and case variants.
  for (std::string_view o : origensPermitidas) {
    if (origem == o) return true;
  }
  return false;
}

bool acaoDaLoja(std::string_view acao) {
  for (std::string_view a : acoesDaLoja) {
    if (a == acao) return true;
  }
  return false;
}

std::optional<ResultadoAcao> responderSemLoja(BytesVista corpo, Pedido& pedido) {
  pedido = Pedido{};
  json::Campos campos;
  campos.texto("acao", &pedido.Acao).bruto("dados", &pedido.Dados).texto("origem", &pedido.Origem);
  if (!json::decodificar(comoTexto(corpo), campos)) return falhaAcao("Pedido inválido.", "pedido");
  if (!origemPermitida(pedido.Origem)) {
    return falhaAcao("Este site não está autorizado a usar o KOV Assinador.", "origem");
  }
  if (pedido.Acao == "ping") return ping();
  if (acaoDaLoja(pedido.Acao)) return std::nullopt;
  return falhaAcao("Ação desconhecida.", "acao");
}

Resultado<std::string> codificarResposta(const ResultadoAcao& r) {
  auto c = codificar(r);
  if (!c) return falha(c.error());
  return std::move(c->texto);
}

void atender(Entrada& entrada, Saida& saida, const Processador& processar,
             const std::function<void()>& encerrar) {
  for (;;) {
    auto corpo = lerMensagem(entrada);
    if (!corpo) return;
    auto c = codificar(processar(*corpo));
    if (!c) continue;  // nothing is sent for an answer that cannot be encoded
    // A vanished reader ends the process through SIGPIPE; should a write fail any other
    // way, nothing more is served (nor signed) for a reader we cannot answer.
    if (!escreverMensagem(saida, c->texto)) return;
    if (c->instalando) encerrar();
  }
}

}  // namespace kov::host
