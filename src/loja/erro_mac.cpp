/*
 * Turns macOS error domains and codes into a result code and a user-facing text, and wraps errors
 * so that they carry both. `classificarErroMac` chooses one of two tables by the domain alone,
 * then looks the code up only in that table. `comCodigoMac` attaches the domain and code that
 * `certstore::MacError` finds in an error. The `erroMac` wrapper forwards its text to the wrapped
 * error and exposes it through `Unwrap`, so callers can classify it later.
 */
#include "loja/erro_mac.h"

#include "certstore/apple/ponte.h"

namespace kov {

namespace {

// One set of texts shared with the Windows classification of the service.
constexpr const char* kTokenAusente = "O token ou cartão não foi encontrado. Conecte-o e tente de novo.";
constexpr const char* kChaveAusente =
    "A chave deste certificado não está disponível (token desconectado ou certificado sem chave privada).";
constexpr const char* kPinIncorretoToken =
    "PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado.";
constexpr const char* kPinCanceladoToken = "A digitação do PIN foi cancelada. Nada foi assinado.";

// One table row: the numeric code that is matched, then the result code and message given back for
// it.
struct Linha {
  std::int64_t codigo;
  const char* resultado;
  const char* mensagem;
};

// TKErrorCode values of the token framework.
constexpr Linha kTabelaToken[] = {
    {-7, "token_ausente", kTokenAusente},       // token not found
    {-6, "chave_ausente", kChaveAusente},       // object not found
    {-5, "pin_incorreto", kPinIncorretoToken},  // authentication failed
    {-4, "recusado", kPinCanceladoToken},       // cancelled by user
    {-2, "token_ausente", kTokenAusente},       // communication error
};

// Security framework status values.
constexpr Linha kTabelaChaveiro[] = {
    {-25308, "recusado", "O macOS não deixou pedir a senha agora. Desbloqueie o Mac e tente de novo."},
    {-25307, "chave_ausente", kChaveAusente},  // no default keychain
    {-25300, "chave_ausente", kChaveAusente},  // item not found
    {-25293, "pin_incorreto",
     "Senha ou PIN incorreto. Atenção: num token, depois de algumas tentativas erradas ele é bloqueado."},
    {-128, "recusado", "A digitação da senha ou do PIN foi cancelada. Nada foi assinado."},
};

// A domain containing "CryptoTokenKit" or starting with "TKError" selects the token table; any
// other domain, including an empty one, selects the keychain table.
bool dominioDeToken(std::string_view d) {
  return d.find("CryptoTokenKit") != std::string_view::npos || d.starts_with("TKError");
}

}  // namespace

// A code missing from the chosen table gives two empty strings. Because the domain picks the
// table, the same code can classify differently: domain "com.apple.CryptoTokenKit" with -5 gives
// "pin_incorreto", while -5 under any other domain gives an empty pair.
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

// A wrapper with no inner error reports empty text.
std::string erroMac::Error() const { return err ? err->Error() : std::string(); }

std::vector<Erro> erroMac::Unwrap() const {
  if (!err) return {};
  return {err};
}

// A null error, or one in which no macOS domain and code are found, is returned as it came. Only a
// found code gets the classifying wrapper.
Erro comCodigoMac(Erro err) {
  if (!err) return err;
  auto m = certstore::MacError(err);
  if (!m.found) return err;
  return std::make_shared<erroMac>(err, std::move(m.domain), m.code);
}

}  // namespace kov
