// Platform error codes to user messages, and the ErroMac wrapper.
#include <gtest/gtest.h>

#include "certstore/apple/cf_bridge.h"
#include "certstore/apple/erro_mac.h"
#include "servico/classificacao.h"
#include "plataforma_limpa.h"

namespace kov::teste {
namespace {

// Several codes in both families share these texts.
constexpr const char* kTokenAusente = "O token ou cartão não foi encontrado. Conecte-o e tente de novo.";
constexpr const char* kChaveAusente =
    "A chave deste certificado não está disponível (token desconectado ou certificado sem chave privada).";

class ClassificarErroMac : public PlataformaLimpa {};

// Token codes count only when the domain contains "CryptoTokenKit" with exact case, or starts with
// the prefix seen in "TKErrorDomain". Keychain codes apply under any other domain, including an
// empty one and "OutroDominio", but never under a token domain. Codes are compared as full 64-bit
// values.
TEST_F(ClassificarErroMac, Tabelas) {
  struct Caso {
    const char* dominio;
    std::int64_t codigo;
    const char* resultado;  // "" unclassified
    const char* mensagem;
  } casos[] = {
      // token family
      {"CryptoTokenKit", -7, "token_ausente", kTokenAusente},
      {"CryptoTokenKit", -6, "chave_ausente", kChaveAusente},
      {"CryptoTokenKit", -5, "pin_incorreto",
       "PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado."},
      {"CryptoTokenKit", -4, "recusado", "A digitação do PIN foi cancelada. Nada foi assinado."},
      {"CryptoTokenKit", -2, "token_ausente", kTokenAusente},
      {"CryptoTokenKit", -1, "", ""},
      {"CryptoTokenKit", -3, "", ""},
      {"CryptoTokenKit", -128, "", ""},    // keychain codes mean nothing here
      {"CryptoTokenKit", -25300, "", ""},
      {"com.apple.CryptoTokenKit.error", -5, "pin_incorreto",
       "PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado."},
      {"TKErrorDomain", -7, "token_ausente", kTokenAusente},
      {"XTKError", -4, "", ""},  // neither contains the name nor starts with the prefix
      {"cryptotokenkit", -4, "", ""},
      // keychain family
      {"NSOSStatusErrorDomain", -25308, "recusado",
       "O macOS não deixou pedir a senha agora. Desbloqueie o Mac e tente de novo."},
      {"NSOSStatusErrorDomain", -25307, "chave_ausente", kChaveAusente},
      {"NSOSStatusErrorDomain", -25300, "chave_ausente", kChaveAusente},
      {"NSOSStatusErrorDomain", -25293, "pin_incorreto",
       "Senha ou PIN incorreto. Atenção: num token, depois de algumas tentativas erradas ele é bloqueado."},
      {"NSOSStatusErrorDomain", -128, "recusado", "A digitação da senha ou do PIN foi cancelada. Nada foi assinado."},
      {"NSOSStatusErrorDomain", -4, "", ""},
      {"", -25300, "chave_ausente", kChaveAusente},
      {"OutroDominio", -25300, "chave_ausente", kChaveAusente},
      {"NSOSStatusErrorDomain", -128 + (std::int64_t{1} << 32), "", ""},  // no truncation to 32 bits
      {"NSOSStatusErrorDomain", 0, "", ""},
  };
  // An empty resultado together with an empty mensagem means the pair was left unclassified.
  for (const auto& c : casos) {
    auto [resultado, mensagem] = classificarErroMac(c.dominio, c.codigo);
    EXPECT_EQ(resultado, c.resultado) << c.dominio << " " << c.codigo;
    EXPECT_EQ(mensagem, c.mensagem) << c.dominio << " " << c.codigo;
  }
}

class ComCodigoMac : public PlataformaLimpa {};

// A null error, and an error without a platform code, come back as the very same pointer. Every
// other error gets wrapped in an ErroMac that carries its domain and code.
TEST_F(ComCodigoMac, EmbrulhaSoQuemTemCodigo) {
  EXPECT_EQ(comCodigoMac(nullptr), nullptr);
  const Erro simples = novoErro("certificado não encontrado");
  EXPECT_EQ(comCodigoMac(simples), simples);

  // The code is given once directly and once behind a comContexto layer; the wrapper has to find
  // it in both cases.
  struct Caso {
    Erro e;
    const char* dominio;
    std::int64_t codigo;
  } casos[] = {
      {certstore::newOsStatus(-128), "NSOSStatusErrorDomain", -128},
      {comContexto("assinar", std::make_shared<certstore::CfError>("CryptoTokenKit", -4, "d")), "CryptoTokenKit", -4},
  };
  for (const auto& c : casos) {
    Erro r = comCodigoMac(c.e);
    // The dynamic_cast checks that the result really is an ErroMac, not just that the text
    // matches.
    const auto* m = dynamic_cast<const ErroMac*>(r.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Dominio, c.dominio);
    EXPECT_EQ(m->Codigo, c.codigo);
    EXPECT_EQ(r->Error(), c.e->Error());  // adds nothing to the text
    // The wrapper's only child is the original error, so unwrapping reaches it unchanged.
    ASSERT_EQ(r->Unwrap().size(), 1u);
    EXPECT_EQ(r->Unwrap()[0], c.e);
    // The platform error stays reachable through the wrapper.
    EXPECT_EQ(certstore::MacError(r).code, c.codigo);
  }
}

// Classified errors keep their own code and message. Everything else becomes "assinatura", with "O
// certificado não assinou: " followed by the error's text, whether or not the error came from the
// platform.
TEST_F(ComCodigoMac, MensagemFinalDaAssinatura) {
  struct Caso {
    Erro e;
    const char* codigo;
    std::string mensagem;
  } casos[] = {
      {certstore::newOsStatus(-128), "recusado", "A digitação da senha ou do PIN foi cancelada. Nada foi assinado."},
      {std::make_shared<certstore::CfError>("CryptoTokenKit", -4, ""), "recusado",
       "A digitação do PIN foi cancelada. Nada foi assinado."},
      // Classified as nothing: the generic answer with the library's own text.
      {certstore::newOsStatus(-50), "assinatura", "O certificado não assinou: OSStatus -50"},
      {novoErro("certificado não encontrado"), "assinatura", "O certificado não assinou: certificado não encontrado"},
  };
  for (const auto& c : casos) {
    // Wrapped first, so the classification can see the platform code.
    ResultadoAcao r = erroDeAssinatura(comCodigoMac(c.e));
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Codigo, c.codigo) << c.e->Error();
    EXPECT_EQ(r.Mensagem, c.mensagem);
  }
}

}  // namespace
}  // namespace kov::teste
