#pragma once
/// The request loop: decode a request, check its origin, run its action, answer.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "comum/bytes.h"
#include "comum/erro.h"
#include "host/fluxo.h"
#include "servico/acao.h"
#include "servico/loja.h"

namespace kov::host {

/// Protocol version reported by "ping".
inline constexpr int versaoProtocolo = 2;

/// Whether requests from `origem` are served (exact match with the accepted origins).
bool origemPermitida(std::string_view origem);

/// Decodes one request body and runs it.
ResultadoAcao processar(BytesVista corpo, Loja& loja, std::uint64_t janelaPai);

/// JSON text of the answer envelope for `r` (ok, erro, codigo, dados; empty ones left
/// out). Fails when the payload is not valid JSON, so the peer never gets a broken answer.
Resultado<std::string> codificarResposta(const ResultadoAcao& r);

/// Turns one request body into an action result.
using Processador = std::function<ResultadoAcao(BytesVista corpo)>;

/// The loop itself, over any request processor.
void atender(Entrada& entrada, Saida& saida, const Processador& processar,
             const std::function<void()>& encerrar);

/// Serves requests until a frame cannot be read. After an answer whose action asked for
/// the end (ResultadoAcao::Encerrar: an installer took over), calls `encerrar` (which in
/// the running host does not return).
void atender(Entrada& entrada, Saida& saida, Loja& loja, std::uint64_t janelaPai,
             const std::function<void()>& encerrar);

}  // namespace kov::host
