#pragma once
/// What the host answers without its store: the request's decoding, the origin check,
/// "ping" and the envelope's own error answers, the answer's encoding and the request loop. The
/// start-up executable is built from this alone, so none of it may reach certificate code.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "comum/bytes.h"
#include "comum/erro.h"
#include "host/fluxo.h"
#include "servico/acao.h"

namespace kov::host {

/// Protocol version reported by "ping".
inline constexpr int versaoProtocolo = 2;

/// Whether requests from `origem` are served (exact match with the accepted origins).
bool origemPermitida(std::string_view origem);

/// Whether `acao` names an action that needs the store or the update road (acoes.h).
bool acaoDaLoja(std::string_view acao);

/// Decodes one request body into `pedido` and gives the answer when it needs no store
/// (not a request, origin refused, "ping", unknown action); nothing when `pedido` names
/// an action of the store, which the caller then runs.
std::optional<ResultadoAcao> responderSemLoja(BytesVista corpo, Pedido& pedido);

/// JSON text of the answer envelope for `r` (ok, erro, codigo, dados; empty ones left
/// out). Fails when the payload is not valid JSON, so the peer never gets a broken answer.
Resultado<std::string> codificarResposta(const ResultadoAcao& r);

/// Sends the answer `r`, then calls `encerrar` when its action asked for the end
/// (ResultadoAcao::Encerrar: an installer took over). False when the answer could not be
/// written, after which nothing more is to be served; an answer that cannot be encoded is
/// not sent, and serving goes on.
bool responder(Saida& saida, const ResultadoAcao& r, const std::function<void()>& encerrar);

/// Turns one request body into an action result.
using Processador = std::function<ResultadoAcao(BytesVista corpo)>;

/// The one request loop, of both programs: serves requests until a frame cannot be read or
/// an answer cannot be written, each answer sent by `responder` (`encerrar`, in the
/// running programs, does not return).
void atender(Entrada& entrada, Saida& saida, const Processador& processar,
             const std::function<void()>& encerrar);

}  // namespace kov::host
