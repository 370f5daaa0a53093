#pragma once
/// The request loop of the full host: what the front door answers, plus the actions that
/// need the store.
#include <cstdint>
#include <functional>

#include "comum/bytes.h"
#include "host/fluxo.h"
#include "host/porta.h"
#include "servico/acao.h"
#include "servico/loja.h"

namespace kov::host {

/// Decodes one request body and runs it.
ResultadoAcao processar(BytesVista corpo, Loja& loja, std::uint64_t janelaPai);

/// Runs a request already decoded, with its origin already accepted: the handler of its
/// action of the store, or "unknown action" when it names none.
ResultadoAcao processar(const Pedido& pedido, Loja& loja, std::uint64_t janelaPai);

/// Serves `pendente` first when given (a request the start-up executable already read,
/// decoded and checked), then requests from `entrada` until a frame cannot be read or an
/// answer cannot be written. After an answer whose action asked for the end
/// (ResultadoAcao::Encerrar: an installer took over), calls `encerrar` (which in the
/// running host does not return).
void atender(Entrada& entrada, Saida& saida, Loja& loja, std::uint64_t janelaPai,
             const std::function<void()>& encerrar, const Pedido* pendente = nullptr);

}  // namespace kov::host
