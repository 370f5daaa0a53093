#pragma once
/// Why a store could not sign, in the words of the answer's "codigo", with the message the
/// user reads. Each store's classification maps its native codes to these at its boundary.
#include <string>
#include <utility>

namespace kov {

/// A signing failure a store recognised.
enum class FalhaAssinatura {
  Recusado,      ///< the PIN or password entry was cancelled
  SemPergunta,   ///< the system would not let a password be asked now (a locked Mac)
  PinIncorreto,
  PinBloqueado,
  TokenAusente,
  ChaveAusente,  ///< the key is gone or was never there
  Tempo,         ///< the token did not answer in time
};

/// What guards the key: it chooses the words of the message (a token's PIN, the browser
/// database's password, the keychain's password or a token PIN).
enum class GuardaChave { Token, Banco, Chaveiro };

/// The answer's code: recusado, pin_incorreto, pin_bloqueado, token_ausente, chave_ausente, tempo.
const char* codigoDe(FalhaAssinatura f);
/// The user message for a key guarded by `g`.
const char* mensagemDe(FalhaAssinatura f, GuardaChave g);
/// (code, message), as Classificavel::Classificar gives them.
std::pair<std::string, std::string> classificar(FalhaAssinatura f, GuardaChave g);

}  // namespace kov
