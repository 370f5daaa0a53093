// The whole road: the service's actions over LojaChaveiro over the keychain library over
// the stand-in platform, from the request to the answer's code and message.
#include <gtest/gtest.h>

#include "apoio/nomes.h"
#include "apoio_loja.h"
#include "comum/b64.h"
#include "comum/json_leitor.h"
#include "servico/assinatura.h"
#include "servico/listagem.h"

namespace kov::teste {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

// Built once per process by the static lambda, so every test in this file signs with the same
// certificate and key. usoChave combines two key-usage flags with 1 | 2.
const CertTeste& titular() {
  static const CertTeste c = [] {
    Opcoes o;
    o.sujeito = {{"CN", "Maria da Silva"}};
    o.usoChave = 1 | 2;
    return emitir(o);
  }();
  return c;
}

// The same origin goes with every signing request in this file.
constexpr const char* kOrigem = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// Builds the single-signature request by string concatenation. The id is the certificate's
// impressao, which is the key the store uses to find the identity, and hash_b64 is the digest in
// base64. Base64 text and the fixed names contain no quotes, so no escaping is needed.
std::string pedidoUm(const Bytes& digest) {
  return R"({"id":")" + impressao(*titular().cert) + R"(","hash_b64":")" + b64(digest) + R"(","documento":"a.pdf"})";
}

// One item per digest, with a comma written only before the second and later items (the i check).
// Documents are named by index, so three digests give doc0.pdf, doc1.pdf and doc2.pdf, all under a
// single certificate id.
std::string pedidoLote(const std::vector<Bytes>& digests) {
  std::string itens;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (i) itens += ",";
    itens += R"({"hash_b64":")" + b64(digests[i]) + R"(","documento":"doc)" + std::to_string(i) + R"(.pdf"})";
  }
  return R"({"id":")" + impressao(*titular().cert) + R"(","itens":[)" + itens + "]}";
}

// A failed decode records a test failure and returns empty Bytes, so the comparison that follows
// also fails instead of crashing.
Bytes decodificar64(const json::Valor& v) {
  auto b = b64Decodificar(v.texto);
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

// The dialog answers "Assinar" by default, so signing passes the confirmation unless a test
// changes executor.resposta.
class Caminho : public LojaMac {
 protected:
  void SetUp() override {
    LojaMac::SetUp();
    executor.resposta = {"Assinar", true};
  }
  // The certificate as a token identity (true) or a keychain one (false).
  void instalar(bool token) {
    // Scripts a successful search holding only this identity. The function chosen below decides
    // whether the platform reports it as a token identity or a keychain one.
    rot::BuscaRoteiro b;
    b.status = 0;
    b.identidades = {identidade(titular())};
    (token ? rot::buscaToken : rot::buscaChaveiro)(b);
  }
};

// Both kinds run in one test, so the store has to be rebuilt and the script reset between the two
// passes.
TEST_F(Caminho, ListarMostraOTipoPeloProvedor) {
  for (bool token : {false, true}) {
    loja.reset();  // before its platform objects go with the old script
    // Clears the scripted platform so the second pass does not see the first pass's search.
    rot::reiniciar();
    // Unlike the fixture's factory, this lambda does not count aberturas.
    loja = std::make_unique<LojaChaveiro>([] { return std::make_shared<certstore::MacStore>(); }, &executor);
    instalar(token);
    ResultadoAcao r = listar(*loja);
    ASSERT_TRUE(r.OK) << r.Mensagem;
    auto v = json::ler(*r.Dados);
    ASSERT_TRUE(v.has_value());
    const json::Valor* lista = v->membro("certificados");
    ASSERT_NE(lista, nullptr);
    ASSERT_EQ(lista->itens.size(), 1u);
    const json::Valor& item = lista->itens[0];
    EXPECT_EQ(item.membro("id")->texto, impressao(*titular().cert));
    // The tipo follows the provider: token identities are listed as "A3" and keychain ones as
    // "A1".
    EXPECT_EQ(item.membro("tipo")->texto, token ? "A3" : "A1");
    EXPECT_EQ(item.membro("provedor")->texto,
              token ? "Apple CryptoTokenKit (token ou cartão)" : "Apple Keychain (arquivo)");
  }
}

// A non-zero search status makes listar fail with the code "loja", and the message quotes the
// status as "OSStatus -25293".
TEST_F(Caminho, ListarComOChaveiroIlegivel) {
  rot::BuscaRoteiro b;
  b.status = -25293;
  rot::buscaChaveiro(b);
  ResultadoAcao r = listar(*loja);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Codigo, "loja");
  EXPECT_NE(r.Mensagem.find("OSStatus -25293"), std::string::npos) << r.Mensagem;
}

// A table row: which search holds the identity, an optional scripted signing result (with none,
// the platform signs for real), and the expected code and message.
struct CasoUm {
  const char* nome;
  bool token;
  std::optional<rot::AssinaturaRoteiro> plataforma;
  const char* codigo;  // "" for success
  const char* mensagem;
};

// Takes TestWithParam as the base of LojaMacT, so GetParam is available along with the store
// fixture.
class AssinarPeloCaminho : public LojaMacT<::testing::TestWithParam<CasoUm>> {
 protected:
  void SetUp() override {
    LojaMacT::SetUp();
    executor.resposta = {"Assinar", true};
  }
};

TEST_P(AssinarPeloCaminho, CodigoEMensagem) {
  const CasoUm& k = GetParam();
  rot::BuscaRoteiro b;
  b.status = 0;
  b.identidades = {identidade(titular())};
  (k.token ? rot::buscaToken : rot::buscaChaveiro)(b);
  // Queued only when the row has one; otherwise signing goes through unscripted and produces the
  // real signature checked below.
  if (k.plataforma) rot::assinaturas({*k.plataforma});

  const Bytes digest = sha256("contrato");
  ResultadoAcao r = assinar(Pedido{"assinar", pedidoUm(digest), kOrigem}, *loja, 0);
  // Exactly one confirmation dialog with the caution icon appears whatever the outcome, so the
  // dialog comes before the platform is asked to sign.
  ASSERT_EQ(executor.pedidos.size(), 1u);
  EXPECT_EQ(executor.pedidos[0].icone, "caution");
  // An empty codigo, tested through its first character being NUL, marks the success rows.
  if (!*k.codigo) {
    ASSERT_TRUE(r.OK) << r.Mensagem;
    auto v = json::ler(*r.Dados);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(decodificar64(*v->membro("assinatura_b64")), assinarDigest(titular().chave.get(), digest));
    EXPECT_EQ(decodificar64(*v->membro("certificado_b64")), titular().der);
    return;
  }
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Codigo, k.codigo);
  EXPECT_EQ(r.Mensagem, k.mensagem);
  // Failed answers carry no Dados at all.
  EXPECT_FALSE(r.Dados.has_value());
}

// Cancelling gives "recusado" in both families, but with a different text for each. Removing the
// token gives "token_ausente". An unclassified code, or a nil signature, falls to "assinatura"
// with the library's error text after the prefix.
INSTANTIATE_TEST_SUITE_P(
    Tabela, AssinarPeloCaminho,
    ::testing::Values(
        CasoUm{"chaveiro assina", false, std::nullopt, "", ""},
        CasoUm{"token assina", true, std::nullopt, "", ""},
        CasoUm{"PIN do token cancelado", true,
               rot::AssinaturaRoteiro::erro("CryptoTokenKit", -4, "The operation was cancelled"), "recusado",
               "A digitação do PIN foi cancelada. Nada foi assinado."},
        CasoUm{"senha do chaveiro cancelada", false, rot::AssinaturaRoteiro::erro("NSOSStatusErrorDomain", -128),
               "recusado", "A digitação da senha ou do PIN foi cancelada. Nada foi assinado."},
        CasoUm{"token removido", true, rot::AssinaturaRoteiro::erro("CryptoTokenKit", -7), "token_ausente",
               "O token ou cartão não foi encontrado. Conecte-o e tente de novo."},
        CasoUm{"código sem classificação", false,
               rot::AssinaturaRoteiro::erro("NSOSStatusErrorDomain", -50, "One or more parameters were not valid"),
               "assinatura",
               "O certificado não assinou: CFError NSOSStatusErrorDomain -50 (One or more parameters were not valid)"},
        CasoUm{"plataforma sem resposta", false, rot::AssinaturaRoteiro::nada(), "assinatura",
               "O certificado não assinou: nil signature from SecKeyCreateSignature"}),
    NomeDoCaso());

// Refusing in the dialog has to stop before the private key is fetched or any signature is made,
// so both platform functions show zero calls.
TEST_F(Caminho, RecusaNoDialogoNaoChegaAChave) {
  instalar(false);
  executor.resposta = {"Cancelar", true};
  ResultadoAcao r = assinar(Pedido{"assinar", pedidoUm(sha256("x")), kOrigem}, *loja, 0);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Codigo, "recusado");
  EXPECT_EQ(rot::chamadas("SecIdentityCopyPrivateKey"), 0);
  EXPECT_EQ(rot::chamadas("SecKeyCreateSignature"), 0);
}

// Three digests are signed with one dialog and one private-key fetch, and the signatures come back
// in request order.
TEST_F(Caminho, LoteAssinaTudoEmOrdem) {
  instalar(true);
  const std::vector<Bytes> digests = {sha256("1"), sha256("2"), sha256("3")};
  ResultadoAcao r = assinarLote(Pedido{"assinar_lote", pedidoLote(digests), kOrigem}, *loja, 0);
  ASSERT_TRUE(r.OK) << r.Mensagem;
  auto v = json::ler(*r.Dados);
  ASSERT_TRUE(v.has_value());
  const json::Valor* sigs = v->membro("assinaturas_b64");
  ASSERT_NE(sigs, nullptr);
  ASSERT_EQ(sigs->itens.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decodificar64(sigs->itens[i]), assinarDigest(titular().chave.get(), digests[i])) << i;
  }
  ASSERT_EQ(executor.pedidos.size(), 1u);  // one confirmation for the whole batch
  EXPECT_EQ(rot::chamadas("SecIdentityCopyPrivateKey"), 1);
}

// The second signature is scripted to fail. The batch then returns that item's classified error,
// gives no partial list, and makes exactly two signing calls, so the third digest is never tried.
TEST_F(Caminho, LoteComOSegundoDigestFalhando) {
  instalar(true);
  rot::assinaturas({rot::AssinaturaRoteiro::real(), rot::AssinaturaRoteiro::erro("CryptoTokenKit", -5, "wrong PIN")});
  const std::vector<Bytes> digests = {sha256("1"), sha256("2"), sha256("3")};
  ResultadoAcao r = assinarLote(Pedido{"assinar_lote", pedidoLote(digests), kOrigem}, *loja, 0);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Codigo, "pin_incorreto");
  EXPECT_EQ(r.Mensagem, "PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado.");
  EXPECT_FALSE(r.Dados.has_value());  // no partial result
  EXPECT_EQ(rot::chamadas("SecKeyCreateSignature"), 2);
}

}  // namespace
}  // namespace kov::teste
