/*
 * Each text is an inline constexpr pointer to a Portuguese string, so every file that includes
 * this header shares one definition.
 */
#pragma once
/// User messages for signing failures, one set of texts for every store and platform.
namespace kov::mensagens {

// Paired with kSenhaCancelada: this text names only the token's PIN, while that one says password
// or PIN.
inline constexpr const char* kPinCanceladoToken = "A digitação do PIN foi cancelada. Nada foi assinado.";
inline constexpr const char* kSenhaCancelada = "A digitação da senha ou do PIN foi cancelada. Nada foi assinado.";
inline constexpr const char* kChaveAusente =
    "A chave deste certificado não está disponível (token desconectado ou certificado sem chave privada).";
inline constexpr const char* kTempo = "O token não respondeu a tempo. Tente de novo.";
inline constexpr const char* kTokenAusente = "O token ou cartão não foi encontrado. Conecte-o e tente de novo.";
// Token-only counterpart of kSenhaIncorreta, which speaks of password or PIN.
inline constexpr const char* kPinIncorretoToken =
    "PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado.";
inline constexpr const char* kSenhaIncorreta =
    "Senha ou PIN incorreto. Atenção: num token, depois de algumas tentativas erradas ele é bloqueado.";
inline constexpr const char* kPinBloqueado =
    "O PIN do token está bloqueado. Desbloqueie com o PUK no programa do fabricante.";

}  // namespace kov::mensagens
