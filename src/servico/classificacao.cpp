#include "servico/classificacao.h"

#include <array>

#include "comum/mensagens.h"

namespace kov {
namespace {


struct LinhaWindows {
  std::uint32_t valor;
  const char* codigo;
  const char* mensagem;
};

constexpr std::array<LinhaWindows, 17> kTabelaWindows = {{
    {0x000004C7, "recusado", mensagens::kPinCanceladoToken},       // ERROR_CANCELLED
    {0x800704C7, "recusado", mensagens::kPinCanceladoToken},       // ERROR_CANCELLED as HRESULT
    {0x80090036, "recusado", mensagens::kPinCanceladoToken},       // NTE_USER_CANCELLED
    {0x8010006E, "recusado", mensagens::kPinCanceladoToken},       // SCARD_W_CANCELLED_BY_USER
    {0x8009000D, "chave_ausente", mensagens::kChaveAusente},  // NTE_NO_KEY
    {0x80090016, "chave_ausente", mensagens::kChaveAusente},  // NTE_BAD_KEYSET
    {0x80092004, "chave_ausente", mensagens::kChaveAusente},  // CRYPT_E_NOT_FOUND
    {0x8010000A, "tempo", mensagens::kTempo},                 // SCARD_E_TIMEOUT
    {0x8010000C, "token_ausente", mensagens::kTokenAusente},  // SCARD_E_NO_SMARTCARD
    {0x80100017, "token_ausente", mensagens::kTokenAusente},  // SCARD_E_READER_UNAVAILABLE
    {0x8010001D, "token_ausente", mensagens::kTokenAusente},  // SCARD_E_NO_SERVICE
    {0x8010002E, "token_ausente", mensagens::kTokenAusente},  // SCARD_E_NO_READERS_AVAILABLE
    {0x80100066, "token_ausente", mensagens::kTokenAusente},  // SCARD_W_UNRESPONSIVE_CARD
    {0x80100067, "token_ausente", mensagens::kTokenAusente},  // SCARD_W_UNPOWERED_CARD
    {0x80100069, "token_ausente", mensagens::kTokenAusente},  // SCARD_W_REMOVED_CARD
    {0x8010006B, "pin_incorreto", mensagens::kPinIncorretoToken},  // SCARD_W_WRONG_CHV
    {0x8010006C, "pin_bloqueado", mensagens::kPinBloqueado},  // SCARD_W_CHV_BLOCKED
}};

}  // namespace

std::pair<std::string, std::string> classificarErroWindows(std::uint32_t codigo) {
  for (const LinhaWindows& l : kTabelaWindows) {
    if (l.valor == codigo) return {l.codigo, l.mensagem};
  }
  return {};
}

ResultadoAcao erroDeAssinatura(const Erro& e) {
  // Only the first node offering a capability is asked, even when its answer is empty.
  if (const auto* c = buscar<Classificavel>(e)) {
    auto [codigo, mensagem] = c->Classificar();
    if (!codigo.empty()) return falhaAcao(std::move(mensagem), std::move(codigo));
  }
  if (const auto* w = buscar<ComCodigoWindows>(e)) {
    auto [codigo, mensagem] = classificarErroWindows(w->CodigoWindows());
    if (!codigo.empty()) return falhaAcao(std::move(mensagem), std::move(codigo));
  }
  return falhaAcao("O certificado não assinou: " + (e ? e->Error() : std::string()), "assinatura");
}

}  // namespace kov
