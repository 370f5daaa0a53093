#include "certstore/apple/erro_mac.h"

#include "certstore/apple/ponte.h"
#include "comum/mensagens.h"

namespace kov {

namespace {

struct Linha {
  std::int64_t codigo;
  const char* resultado;
  const char* mensagem;
};

// TKErrorCode values of the token framework.
constexpr Linha kTabelaToken[] = {
    {-7, "token_ausente", mensagens::kTokenAusente},       // token not found
    {-6, "chave_ausente", mensagens::kChaveAusente},       // object not found
    {-5, "pin_incorreto", mensagens::kPinIncorretoToken},  // authentication failed
    {-4, "recusado", mensagens::kPinCanceladoToken},       // cancelled by user
    {-2, "token_ausente", mensagens::kTokenAusente},       // communication error
};

// Security framework status values.
constexpr Linha kTabelaChaveiro[] = {
    {-25308, "recusado", "O macOS não deixou pedir a senha agora. Desbloqueie o Mac e tente de novo."},
    {-25307, "chave_ausente", mensagens::kChaveAusente},  // no default keychain
    {-25300, "chave_ausente", mensagens::kChaveAusente},  // item not found
    {-25293, "pin_incorreto", mensagens::kSenhaIncorreta},  // authentication failed
    {-128, "recusado", mensagens::kSenhaCancelada},        // user cancelled
};

bool dominioDeToken(std::string_view d) {
  return d.find("CryptoTokenKit") != std::string_view::npos || d.starts_with("TKError");
}

}  // namespace

std::pair<std::string, std::string> classificarErroMac(std::string_view dominio, std::int64_t codigo) {
  const auto procurar = [codigo](const auto& tabela) -> std::pair<std::string, std::string> {
    for (const Linha& l : tabela) {
      if (l.codigo == codigo) return {l.resultado, l.mensagem};
    }
    return {};
  };
  return dominioDeToken(dominio) ? procurar(kTabelaToken) : procurar(kTabelaChaveiro);
}

std::pair<std::string, std::string> erroMac::Classificar() const { return classificarErroMac(dominio, codigo); }

std::string erroMac::Error() const { return err ? err->Error() : std::string(); }

std::vector<Erro> erroMac::Unwrap() const {
  if (!err) return {};
  return {err};
}

Erro comCodigoMac(Erro err) {
  if (!err) return err;
  auto m = certstore::MacError(err);
  if (!m.found) return err;
  return std::make_shared<erroMac>(err, std::move(m.domain), m.code);
}

}  // namespace kov
