#include "servico/classificacao.h"

#include <array>

#include "comum/falha_assinatura.h"

namespace kov {
namespace {

// Windows cryptography and smart-card codes; a Windows PIN is a token's.
struct LinhaWindows {
  std::uint32_t valor;
  FalhaAssinatura falha;
};

constexpr std::array<LinhaWindows, 17> kTabelaWindows = {{
    {0x000004C7, FalhaAssinatura::Recusado},      // ERROR_CANCELLED
    {0x800704C7, FalhaAssinatura::Recusado},      // ERROR_CANCELLED as HRESULT
    {0x80090036, FalhaAssinatura::Recusado},      // NTE_USER_CANCELLED
    {0x8010006E, FalhaAssinatura::Recusado},      // SCARD_W_CANCELLED_BY_USER
    {0x8009000D, FalhaAssinatura::ChaveAusente},  // NTE_NO_KEY
    {0x80090016, FalhaAssinatura::ChaveAusente},  // NTE_BAD_KEYSET
    {0x80092004, FalhaAssinatura::ChaveAusente},  // CRYPT_E_NOT_FOUND
    {0x8010000A, FalhaAssinatura::Tempo},         // SCARD_E_TIMEOUT
    {0x8010000C, FalhaAssinatura::TokenAusente},  // SCARD_E_NO_SMARTCARD
    {0x80100017, FalhaAssinatura::TokenAusente},  // SCARD_E_READER_UNAVAILABLE
    {0x8010001D, FalhaAssinatura::TokenAusente},  // SCARD_E_NO_SERVICE
    {0x8010002E, FalhaAssinatura::TokenAusente},  // SCARD_E_NO_READERS_AVAILABLE
    {0x80100066, FalhaAssinatura::TokenAusente},  // SCARD_W_UNRESPONSIVE_CARD
    {0x80100067, FalhaAssinatura::TokenAusente},  // SCARD_W_UNPOWERED_CARD
    {0x80100069, FalhaAssinatura::TokenAusente},  // SCARD_W_REMOVED_CARD
    {0x8010006B, FalhaAssinatura::PinIncorreto},  // SCARD_W_WRONG_CHV
    {0x8010006C, FalhaAssinatura::PinBloqueado},  // SCARD_W_CHV_BLOCKED
}};

}  // namespace

std::pair<std::string, std::string> classificarErroWindows(std::uint32_t codigo) {
  for (const LinhaWindows& l : kTabelaWindows) {
    if (l.valor == codigo) return classificar(l.falha, GuardaChave::Token);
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
