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

/// Serves requests until a frame cannot be read or an answer cannot be written. After an
/// answer whose payload has "instalando": true, calls `encerrar` (which in the running
/// host does not return).
void atender(Entrada& entrada, Saida& saida, Loja& loja, std::uint64_t janelaPai,
             const std::function<void()>& encerrar);

}  // namespace kov::host
