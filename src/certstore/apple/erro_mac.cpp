#include "certstore/apple/erro_mac.h"

#include "certstore/apple/cf_bridge.h"
#include "comum/falha_assinatura.h"

namespace kov {

namespace {

struct Linha {
  std::int64_t codigo;
  FalhaAssinatura falha;
};

// TKErrorCode values of the token framework.
constexpr Linha kTabelaToken[] = {
    {-7, FalhaAssinatura::TokenAusente},  // token not found
    {-6, FalhaAssinatura::ChaveAusente},  // object not found
    {-5, FalhaAssinatura::PinIncorreto},  // authentication failed
    {-4, FalhaAssinatura::Recusado},      // cancelled by user
    {-2, FalhaAssinatura::TokenAusente},  // communication error
};

// Security framework status values.
constexpr Linha kTabelaChaveiro[] = {
    {-25308, FalhaAssinatura::SemPergunta},   // interaction not allowed
    {-25307, FalhaAssinatura::ChaveAusente},  // no default keychain
    {-25300, FalhaAssinatura::ChaveAusente},  // item not found
    {-25293, FalhaAssinatura::PinIncorreto},  // authentication failed
    {-128, FalhaAssinatura::Recusado},        // user cancelled
};

bool dominioDeToken(std::string_view d) {
  return d.find("CryptoTokenKit") != std::string_view::npos || d.starts_with("TKError");
}

}  // namespace

std::pair<std::string, std::string> classificarErroMac(std::string_view dominio, std::int64_t codigo) {
  const auto procurar = [codigo](const auto& tabela, GuardaChave g) -> std::pair<std::string, std::string> {
    for (const Linha& l : tabela) {
      if (l.codigo == codigo) return classificar(l.falha, g);
    }
    return {};
  };
  return dominioDeToken(dominio) ? procurar(kTabelaToken, GuardaChave::Token)
                                 : procurar(kTabelaChaveiro, GuardaChave::Chaveiro);
}

std::pair<std::string, std::string> ErroMac::Classificar() const { return classificarErroMac(Dominio, Codigo); }

std::string ErroMac::Error() const { return Err ? Err->Error() : std::string(); }

std::vector<Erro> ErroMac::Unwrap() const {
  if (!Err) return {};
  return {Err};
}

Erro comCodigoMac(Erro err) {
  if (!err) return err;
  auto m = certstore::MacError(err);
  if (!m.found) return err;
  return std::make_shared<ErroMac>(err, std::move(m.domain), m.code);
}

}  // namespace kov
