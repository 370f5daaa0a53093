#include "certstore/apple/erro_mac.h"

#include "certstore/apple/cf_bridge.h"
#include "comum/falha_assinatura.h"

namespace kov {

namespace {

struct Row {
  std::int64_t code;
  FalhaAssinatura failure;
};

// TKErrorCode values of the token framework.
constexpr Row kTokenTable[] = {
    {-7, FalhaAssinatura::TokenAusente},  // token not found
    {-6, FalhaAssinatura::ChaveAusente},  // object not found
    {-5, FalhaAssinatura::PinIncorreto},  // authentication failed
    {-4, FalhaAssinatura::Recusado},      // cancelled by user
    {-2, FalhaAssinatura::TokenAusente},  // communication error
};

// Security framework status values.
constexpr Row kKeychainTable[] = {
    {-25308, FalhaAssinatura::SemPergunta},   // interaction not allowed
    {-25307, FalhaAssinatura::ChaveAusente},  // no default keychain
    {-25300, FalhaAssinatura::ChaveAusente},  // item not found
    {-25293, FalhaAssinatura::PinIncorreto},  // authentication failed
    {-128, FalhaAssinatura::Recusado},        // user cancelled
};

bool tokenDomain(std::string_view d) {
  return d.find("CryptoTokenKit") != std::string_view::npos || d.starts_with("TKError");
}

}  // namespace

std::pair<std::string, std::string> classificarErroMac(std::string_view domain, std::int64_t code) {
  const auto find = [code](const auto& table, GuardaChave g) -> std::pair<std::string, std::string> {
    for (const Row& l : table) {
      if (l.code == code) return classificar(l.failure, g);
    }
    return {};
  };
  return tokenDomain(domain) ? find(kTokenTable, GuardaChave::Token)
                                 : find(kKeychainTable, GuardaChave::Chaveiro);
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
