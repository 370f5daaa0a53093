/*
 * Maps each signing failure to the answer's code and to a user message worded for what guards the
 * key. Both come from one table indexed by the enumerator's value. A compile-time check keeps the
 * rows in the enumeration's order and count, so a failure added without its row stops the build.
 */
#include "comum/falha_assinatura.h"

#include <cstddef>
#include <iterator>

namespace kov {
namespace {

// Two failures end in a refusal: the person cancelled, or the system would not let us ask.
constexpr const char* kRecusado = "recusado";

// Token wording speaks of the PIN; the database and keychain wording speaks of a password or PIN.
constexpr const char* kPinCancelado = "A digitação do PIN foi cancelada. Nada foi assinado.";
constexpr const char* kSenhaCancelada = "A digitação da senha ou do PIN foi cancelada. Nada foi assinado.";
constexpr const char* kSemPergunta = "O macOS não deixou pedir a senha agora. Desbloqueie o Mac e tente de novo.";
constexpr const char* kPinIncorreto = "PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado.";
constexpr const char* kSenhaIncorreta =
    "Senha ou PIN incorreto. Atenção: num token, depois de algumas tentativas erradas ele é bloqueado.";
constexpr const char* kPinBloqueado = "O PIN do token está bloqueado. Desbloqueie com o PUK no programa do fabricante.";
constexpr const char* kTokenAusente = "O token ou cartão não foi encontrado. Conecte-o e tente de novo.";
constexpr const char* kChaveAusente =
    "A chave deste certificado não está disponível (token desconectado ou certificado sem chave privada).";
constexpr const char* kTempo = "O token não respondeu a tempo. Tente de novo.";

// One row: the failure it stands for (checked against its position), its code, and one message for
// each GuardaChave.
struct Linha {
  FalhaAssinatura falha;
  const char* codigo;
  const char* token;
  const char* banco;
  const char* chaveiro;
};

// In the order of the enumeration.
constexpr Linha kTabela[] = {
    {FalhaAssinatura::Recusado, kRecusado, kPinCancelado, kSenhaCancelada, kSenhaCancelada},
    {FalhaAssinatura::SemPergunta, kRecusado, kSemPergunta, kSemPergunta, kSemPergunta},
    {FalhaAssinatura::PinIncorreto, "pin_incorreto", kPinIncorreto, kSenhaIncorreta, kSenhaIncorreta},
    {FalhaAssinatura::PinBloqueado, "pin_bloqueado", kPinBloqueado, kPinBloqueado, kPinBloqueado},
    {FalhaAssinatura::TokenAusente, "token_ausente", kTokenAusente, kTokenAusente, kTokenAusente},
    {FalhaAssinatura::ChaveAusente, "chave_ausente", kChaveAusente, kChaveAusente, kChaveAusente},
    {FalhaAssinatura::Tempo, "tempo", kTempo, kTempo, kTempo},
};

// Indexing by the enumerator's value is right because tabelaNaOrdem proves that row i holds
// enumerator i.
const Linha& linha(FalhaAssinatura f) { return kTabela[static_cast<std::size_t>(f)]; }

}  // namespace

const char* codigoDe(FalhaAssinatura f) { return linha(f).codigo; }

const char* mensagemDe(FalhaAssinatura f, GuardaChave g) {
  const Linha& l = linha(f);
  switch (g) {
    case GuardaChave::Token: return l.token;
    case GuardaChave::Banco: return l.banco;
    case GuardaChave::Chaveiro: return l.chaveiro;
  }
  // Reached only for a GuardaChave value outside the three named ones, which gets the token
  // wording.
  return l.token;
}

std::pair<std::string, std::string> classificar(FalhaAssinatura f, GuardaChave g) {
  return {codigoDe(f), mensagemDe(f, g)};
}

// True when each row's falha equals its index and the row count is Tempo + 1; Tempo is the last
// enumerator (value 6), so exactly seven rows.
constexpr bool tabelaNaOrdem() {
  for (std::size_t i = 0; i < std::size(kTabela); ++i) {
    if (static_cast<std::size_t>(kTabela[i].falha) != i) return false;
  }
  return std::size(kTabela) == static_cast<std::size_t>(FalhaAssinatura::Tempo) + 1;
}
static_assert(tabelaNaOrdem());

}  // namespace kov
