#pragma once
/// Native-messaging frames: a 4-byte little-endian length, then that many bytes of JSON.
#include <cstddef>
#include <string_view>

#include "comum/bytes.h"
#include "comum/erro.h"
#include "host/fluxo.h"

namespace kov::host {

/// Largest body accepted or sent, in bytes (both directions).
inline constexpr std::size_t limiteMensagem = 1048576;

/// JSON text sent in place of an answer longer than `limiteMensagem`.
inline constexpr std::string_view respostaGrande =
    R"({"ok":false,"erro":"Resposta grande demais.","codigo":"grande"})";

/// The input ended before the first byte of a frame.
bool ehFimDaEntrada(const Erro& e);
/// The input ended inside a frame.
bool ehFimInesperado(const Erro& e);

/// Reads one frame and gives its body, unchecked. Consumes exactly 4 + n bytes on
/// success; a rejected length leaves the body unread.
Resultado<Bytes> lerMensagem(Entrada& entrada);

/// Makes the standard streams fit for frames. On POSIX: puts the broken-pipe signal back
/// to its default action and unblocks it. The browser may start the host with it ignored
/// or blocked; a write to a reader that has gone must end the host, not fail quietly
/// while it reads on, shows dialogs and signs for nobody. On Windows: binary mode.
void sinalDeCanoPadrao();

/// Writes `json` as one frame in one write; a text over the limit is replaced by
/// `respostaGrande`.
Resultado<void> escreverMensagem(Saida& saida, std::string_view json);

/// Writes `{"ok":true,"dados":<dados>}` as one frame from its parts, so that a payload as
/// large as the frame is not copied again; `dados` must be valid compact JSON.
Resultado<void> escreverSucesso(Saida& saida, std::string_view dados);

}  // namespace kov::host
