// Identity enumeration over the two searches: outcomes, de-duplication, queries.
#include <gtest/gtest.h>

#include "apoio/nomes.h"
#include "certstore/apple/mac_store.h"
#include "plataforma_limpa.h"

namespace kov::teste {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

using certstore::MacIdentity;
using certstore::MacStore;

// Three distinct certificates, made once.
const std::vector<CertTeste>& certs() {
  static const std::vector<CertTeste> c = [] {
    std::vector<CertTeste> v;
    for (long i = 1; i <= 3; ++i) {
      Opcoes o;
      o.serie = i;
      o.sujeito = {{"CN", "Titular " + std::to_string(i)}};
      v.push_back(emitir(o));
    }
    return v;
  }();
  return c;
}

// A search script entry: index into certs(), negative for an unreadable certificate.
struct Busca {
  OSStatus status = errSecItemNotFound;
  std::vector<int> ids;
};
// An expected element: index into certs() and whether the token search found it.
struct Achado {
  int cert;
  bool token;
};
struct CasoIdentities {
  const char* nome;
  Busca chaveiro;
  Busca token;
  std::vector<Achado> esperado;
  const char* erro = nullptr;  // set: no list, this error
  bool escopoComTokens = false;  // the search without access group also finds the token's
};

rot::BuscaRoteiro roteiro(const Busca& b) {
  rot::BuscaRoteiro r;
  r.status = b.status;
  for (int i : b.ids) {
    rot::IdentidadeRoteiro id;
    if (i >= 0) {
      id.cert.der = certs()[static_cast<std::size_t>(i)].der;
      id.chave = certs()[static_cast<std::size_t>(i)].chave;
    } else {
      id.cert.der = certs()[0].der;
      id.cert.exportaFalha = true;
    }
    r.identidades.push_back(id);
  }
  return r;
}

class Identities : public PlataformaLimpaT<::testing::TestWithParam<CasoIdentities>> {};

TEST_P(Identities, JuntaAsDuasBuscas) {
  const CasoIdentities& k = GetParam();
  rot::buscaChaveiro(roteiro(k.chaveiro));
  rot::buscaToken(roteiro(k.token));
  rot::escopoPadraoComTokens(k.escopoComTokens);

  MacStore loja;
  auto r = loja.Identities();
  if (k.erro) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->Error(), k.erro);
    EXPECT_EQ(rot::vivos(), 0u) << rot::relatorio();
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error()->Error();
  ASSERT_EQ(r->size(), k.esperado.size());
  for (std::size_t i = 0; i < r->size(); ++i) {
    auto* id = dynamic_cast<MacIdentity*>((*r)[i].get());
    ASSERT_NE(id, nullptr);
    auto crt = id->Certificate();
    ASSERT_TRUE(crt.has_value());
    EXPECT_EQ((*crt)->Raw(), certs()[static_cast<std::size_t>(k.esperado[i].cert)].der) << i;
    EXPECT_EQ(id->token, k.esperado[i].token) << i;
    EXPECT_EQ(id->ProviderName(), k.esperado[i].token ? certstore::kTokenProvider : certstore::kKeychainProvider) << i;
  }
  // Only the returned identities hold anything: their identity and certificate
  // references. Everything dropped was closed, queries and arrays released.
  EXPECT_EQ(rot::vivos("SecIdentity"), k.esperado.size());
  EXPECT_EQ(rot::vivos(), 2 * k.esperado.size()) << rot::relatorio();
}

INSTANTIATE_TEST_SUITE_P(
    Tabela, Identities,
    ::testing::Values(
        CasoIdentities{"nada em lugar nenhum", {}, {}, {}},
        CasoIdentities{"busca com sucesso e lista vazia", {0, {}}, {0, {}}, {}},
        CasoIdentities{"só o token", {}, {0, {0, 1}}, {{0, true}, {1, true}}},
        CasoIdentities{"chaveiro falha, token acha", {-128, {}}, {0, {2}}, {{2, true}}},
        CasoIdentities{"chaveiro falha, token vazio", {-128, {}}, {}, {}, "OSStatus -128"},
        CasoIdentities{"as duas falham", {-128, {}}, {-25308, {}}, {}, "OSStatus -128"},
        CasoIdentities{"token falha sozinho", {0, {0, 1}}, {-34018, {}}, {{0, false}, {1, false}}},
        CasoIdentities{"só o token falha, nada mais", {}, {-34018, {}}, {}},
        CasoIdentities{"mesmo certificado nas duas", {0, {0}}, {0, {0, 1}}, {{0, false}, {1, true}}},
        CasoIdentities{"repetido no chaveiro", {0, {1, 1, 2}}, {}, {{1, false}, {2, false}}},
        CasoIdentities{"certificado ilegível", {0, {0, -1, 2}}, {}, {{0, false}, {2, false}}},
        CasoIdentities{"chaveiro falha e o token só tem ilegível", {-128, {}}, {0, {-1}}, {}, "OSStatus -128"},
        // A Mac may also list token identities in the default scope: the first pass finds
        // them, so they stay keychain identities (and are named so) and the token copies go.
        CasoIdentities{"escopo padrão com o token", {0, {0}}, {0, {1}}, {{0, false}, {1, false}}, nullptr, true},
        CasoIdentities{"escopo padrão só com o token", {}, {0, {1, 2}}, {{1, false}, {2, false}}, nullptr, true},
        CasoIdentities{"escopo padrão, busca do token falha", {0, {0}}, {-34018, {1}}, {{0, false}}, nullptr, true}),
    NomeDoCaso());

class Enumeracao : public PlataformaLimpa {};

TEST_F(Enumeracao, ConsultasDasDuasPassadas) {
  MacStore loja;
  ASSERT_TRUE(loja.Identities().has_value());
  const auto& q = rot::consultas();
  ASSERT_EQ(q.size(), 2u);
  const rot::Entradas chaveiro = {
      {kSecClass, kSecClassIdentity}, {kSecReturnRef, kCFBooleanTrue}, {kSecMatchLimit, kSecMatchLimitAll}};
  rot::Entradas token = chaveiro;
  token[kSecAttrAccessGroup] = kSecAttrAccessGroupToken;
  EXPECT_EQ(q[0], chaveiro);
  EXPECT_EQ(q[1], token);
}

TEST_F(Enumeracao, ConsultaQueNaoSeCria) {
  rot::falharCFDictionaryCreate(true);
  MacStore loja;
  for (bool token : {false, true}) {
    auto p = loja.identities(token);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error()->Error(), "error creating CFDictionary");
  }
  auto r = loja.Identities();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->Error(), "error creating CFDictionary");
  EXPECT_EQ(rot::chamadas("SecItemCopyMatching"), 0);
}

TEST_F(Enumeracao, PassadaDaIdentidadesNovasComReferenciaPropria) {
  rot::BuscaRoteiro b;
  b.status = 0;
  b.identidades = {identidade(certs()[0]), identidade(certs()[1])};
  rot::buscaToken(b);
  MacStore loja;
  auto p = loja.identities(true);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 2u);
  for (auto& id : *p) EXPECT_TRUE(id->token);
  // The search result array is gone; each identity holds the only reference.
  EXPECT_EQ(rot::vivos("CFArray"), 0u);
  EXPECT_EQ(rot::vivos(), 2u);
}

TEST_F(Enumeracao, ImportENaoAlteraNada) {
  MacStore loja;
  EXPECT_FALSE(loja.Import(Bytes{1, 2}, "senha").has_value());
  loja.Close();
  EXPECT_EQ(rot::chamadas("SecPKCS12Import"), 0);
}

}  // namespace
}  // namespace kov::teste
