// LojaChaveiro: listing, the identity map, signing and the two confirmations.
#include <gtest/gtest.h>

#include "apoio_loja.h"
#include "certstore/apple/erro_mac.h"
#include "certstore/apple/cf_bridge.h"
#include "servico/classificacao.h"

namespace kov::teste {
namespace {

using Modo = rot::AssinaturaRoteiro::Modo;

// Three certificates built once, with serials 1 to 3, subjects "Pessoa 1" to "Pessoa 3" and fixed
// RSA keys. cert(i) counts from 0, so cert(2) is the third.
const CertTeste& cert(int i) {
  static const std::vector<CertTeste> c = [] {
    std::vector<CertTeste> v;
    for (long k = 1; k <= 3; ++k) {
      Opcoes o;
      o.serie = k;
      o.sujeito = {{"CN", "Pessoa " + std::to_string(k)}};
      o.chave = chaveFixa(Algoritmo::RSA, static_cast<int>(k));
      v.push_back(emitir(o));
    }
    return v;
  }();
  return c[static_cast<std::size_t>(i)];
}

// Only the X.509 member is set and the other two are left empty, which is enough for the store to
// find the identity by its certificate.
Certificado registro(const CertTeste& c) { return Certificado{c.cert, {}, {}}; }

// Lists a keychain identity and a token identity twice. Keychain results come before token ones,
// the store factory runs only once, and the second listing replaces the map entries of the first.
TEST_F(LojaMac, ListarAbreAStoreUmaVez) {
  EXPECT_EQ(loja->Chaveiro, nullptr);
  noChaveiro({&cert(0)});
  rot::BuscaRoteiro t;
  t.status = 0;
  t.identidades = {identidade(cert(1))};
  rot::buscaToken(t);

  // The second pass shows that the opened store is reused, not reopened.
  for (int vez = 0; vez < 2; ++vez) {
    auto l = loja->Listar();
    ASSERT_TRUE(l.has_value()) << l.error()->Error();
    ASSERT_EQ(l->size(), 2u);
    EXPECT_EQ((*l)[0].Cert->Raw(), cert(0).der);
    EXPECT_EQ((*l)[0].Provedor, "Apple Keychain (arquivo)");
    EXPECT_EQ((*l)[1].Cert->Raw(), cert(1).der);
    EXPECT_EQ((*l)[1].Provedor, "Apple CryptoTokenKit (token ou cartão)");
    ASSERT_EQ((*l)[0].Cadeia.size(), 1u);  // the trust engine's chain: the certificate alone
    EXPECT_EQ((*l)[0].Cadeia[0]->Raw(), cert(0).der);
  }
  // aberturas counts calls to the fixture's factory lambda.
  EXPECT_EQ(aberturas, 1);
  EXPECT_NE(loja->Chaveiro, nullptr);
  ASSERT_EQ(loja->Identidades.size(), 2u);
  EXPECT_TRUE(loja->Identidades.contains(impressao(*cert(0).cert)));
  EXPECT_TRUE(loja->Identidades.contains(impressao(*cert(1).cert)));
  // The map keeps the latest listing's identities (identity + certificate each); the
  // ones of the first listing were replaced and released.
  EXPECT_EQ(rot::vivos("SecIdentity"), 2u);
  EXPECT_EQ(rot::vivos(), 4u) << rot::relatorio();
}

// When the second element of a chain cannot be built, that entry's Cadeia is empty. The listing
// still succeeds, and the other entry keeps its one-certificate chain.
TEST_F(LojaMac, CadeiaQueNaoSeMontaListaVazia) {
  auto r = identidade(cert(0));
  r.cadeia = std::vector<std::optional<rot::CertRoteiro>>{rot::CertRoteiro{cert(0).der}, std::nullopt};
  rot::BuscaRoteiro b;
  b.status = 0;
  b.identidades = {r, identidade(cert(1))};
  rot::buscaChaveiro(b);
  auto l = loja->Listar();
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 2u);
  EXPECT_TRUE((*l)[0].Cadeia.empty());
  EXPECT_EQ((*l)[1].Cadeia.size(), 1u);
}

// A failing search returns the error text "OSStatus -128" and leaves Identidades untouched and
// empty.
TEST_F(LojaMac, ListarQueFalhaNaoGuardaNada) {
  rot::BuscaRoteiro b;
  b.status = -128;
  rot::buscaChaveiro(b);
  auto l = loja->Listar();
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error()->Error(), "OSStatus -128");
  EXPECT_TRUE(loja->Identidades.empty());
}

// Listing again with fewer identities shrinks the returned list but not the map. Identidades keeps
// entries from earlier listings, so cert(0) can still sign after it has left the keychain.
TEST_F(LojaMac, IdentidadeQueSomeContinuaNoMapa) {
  noChaveiro({&cert(0), &cert(1)});
  ASSERT_TRUE(loja->Listar().has_value());
  noChaveiro({&cert(1)});
  auto l = loja->Listar();
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->size(), 1u);
  EXPECT_EQ(loja->Identidades.size(), 2u);
  // The older identity still signs.
  auto s = loja->Assinar(registro(cert(0)), sha256("a"));
  ASSERT_TRUE(s.has_value()) << s.error()->Error();
  EXPECT_EQ(*s, assinarDigest(cert(0).chave.get(), sha256("a")));
}

// Each digest is sent unchanged with the RSA PKCS#1 v1.5 SHA-256 digest algorithm, in request
// order. The private key is fetched once for the whole batch.
TEST_F(LojaMac, AssinarVariosEmOrdem) {
  noChaveiro({&cert(0), &cert(1)});
  ASSERT_TRUE(loja->Listar().has_value());
  const std::vector<Bytes> digests = {sha256("um"), sha256("dois"), sha256("três")};
  auto r = loja->AssinarVarios(registro(cert(1)), digests);
  ASSERT_TRUE(r.has_value()) << r.error()->Error();
  ASSERT_EQ(r->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*r)[i], assinarDigest(cert(1).chave.get(), digests[i])) << i;
    EXPECT_EQ(rot::assinaturasPedidas()[i].algoritmo, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256);
    EXPECT_EQ(rot::assinaturasPedidas()[i].dados, digests[i]);
  }
  EXPECT_EQ(rot::chamadas("SecIdentityCopyPrivateKey"), 1);
}

// An empty digest list still resolves the signer, seen as one more SecCertificateCopyData call. It
// makes no signature and returns an empty vector.
TEST_F(LojaMac, AssinarVariosSemDigestsAindaPedeOSigner) {
  noChaveiro({&cert(0)});
  ASSERT_TRUE(loja->Listar().has_value());
  // Counted after listing, so that only the AssinarVarios call is measured.
  const int exports = rot::chamadas("SecCertificateCopyData");
  auto r = loja->AssinarVarios(registro(cert(0)), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(rot::chamadas("SecCertificateCopyData"), exports + 1);
  EXPECT_EQ(rot::chamadas("SecKeyCreateSignature"), 0);
}

// An unlisted certificate and an empty Certificado both give the plain "certificado não
// encontrado" error, with no Classificavel in it, and nothing reaches the signing call.
TEST_F(LojaMac, CertificadoNuncaListado) {
  noChaveiro({&cert(0)});
  ASSERT_TRUE(loja->Listar().has_value());
  for (const Certificado& c : {registro(cert(2)), Certificado{}}) {
    auto r = loja->AssinarVarios(c, {sha256("x")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->Error(), "certificado não encontrado");
    EXPECT_EQ(buscar<Classificavel>(r.error()), nullptr);
  }
  EXPECT_EQ(rot::chamadas("SecKeyCreateSignature"), 0);
}

// The error is the CFError's own text, but it can still be classified as "recusado" through
// buscar.
TEST_F(LojaMac, SegundoDigestFalhaSoOErro) {
  noChaveiro({&cert(0)});
  ASSERT_TRUE(loja->Listar().has_value());
  rot::assinaturas({rot::AssinaturaRoteiro::real(), rot::AssinaturaRoteiro::erro("CryptoTokenKit", -4, "cancelado")});
  auto r = loja->AssinarVarios(registro(cert(0)), {sha256("1"), sha256("2"), sha256("3")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->Error(), "CFError CryptoTokenKit -4 (cancelado)");
  const auto* c = buscar<Classificavel>(r.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Classificar().first, "recusado");
  EXPECT_EQ(rot::chamadas("SecKeyCreateSignature"), 2);  // stops at the first failure
}

// One digest per call. A scripted nada() result gives the "nil signature" error.
TEST_F(LojaMac, AssinarUmDigest) {
  noChaveiro({&cert(0)});
  ASSERT_TRUE(loja->Listar().has_value());
  auto s = loja->Assinar(registro(cert(0)), sha256("doc"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, assinarDigest(cert(0).chave.get(), sha256("doc")));

  rot::assinaturas({rot::AssinaturaRoteiro::nada()});
  auto f = loja->Assinar(registro(cert(0)), sha256("doc"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error()->Error(), "nil signature from SecKeyCreateSignature");
  EXPECT_EQ(buscar<Classificavel>(f.error()), nullptr);  // nothing of the platform in it
}

// ---- with a scripted keychain library, for what the stand-in cannot make happen

class IdentidadeFalsa final : public certstore::Identity, public certstore::ProviderNamer {
 public:
  // Returns certErro when it is set, otherwise cert, which stays null for an identity that gives
  // no certificate.
  certstore::Result<CertX509> Certificate() override {
    if (certErro) return std::unexpected(certErro);
    return cert;
  }
  certstore::Result<std::vector<CertX509>> CertificateChain() override { return std::vector<CertX509>{}; }
  // Counts Close calls, so the test can check that listing never closes an identity.
  void Close() override { ++fechada; }
  certstore::Result<void> Delete() override { return {}; }
  // Always fails with signerErro, so only the error path of signing can be reached through this
  // identity.
  certstore::Result<certstore::Signer*> Signer() override { return std::unexpected(signerErro); }
  std::string ProviderName() override { return "Provedor"; }

  CertX509 cert;
  Erro certErro;
  Erro signerErro;
  int fechada = 0;
};

// Hands out ids as its identities on every call. Close and Import do nothing.
class StoreFalsa final : public certstore::Store {
 public:
  void Close() override {}
  certstore::Result<std::vector<std::shared_ptr<certstore::Identity>>> Identities() override { return ids; }
  certstore::Result<void> Import(BytesVista, const std::string&) override { return {}; }
  std::vector<std::shared_ptr<certstore::Identity>> ids;
};

class LojaMacSobreOutraStore : public PlataformaLimpa {};

// Listing skips an identity whose Certificate fails and one that gives no certificate, and keeps
// only the good one. Its provider name comes from ProviderNamer. Signing then returns the signer's
// error text, which can still be classified as "chave_ausente" through the comCodigoMac wrapper.
TEST_F(LojaMacSobreOutraStore, PulaCertificadoIlegivelEClassificaOSigner) {
  auto store = std::make_shared<StoreFalsa>();
  auto ilegivel = std::make_shared<IdentidadeFalsa>();
  ilegivel->certErro = novoErro("error getting certificate from identity");
  auto vazio = std::make_shared<IdentidadeFalsa>();  // gives no certificate at all
  auto boa = std::make_shared<IdentidadeFalsa>();
  boa->cert = cert(0).cert;
  // As a keychain identity gives it: with the platform's code and its classification.
  boa->signerErro = comCodigoMac(embrulhar("sem chave", certstore::newOsStatus(-25300)));
  store->ids = {ilegivel, vazio, boa};

  // No dialog runner is given, since nothing in this test asks for confirmation.
  LojaChaveiro l([store] { return store; }, nullptr);
  auto lista = l.Listar();
  ASSERT_TRUE(lista.has_value());
  ASSERT_EQ(lista->size(), 1u);
  EXPECT_EQ((*lista)[0].Provedor, "Provedor");
  EXPECT_EQ(l.Identidades.size(), 1u);

  auto r = l.AssinarVarios(registro(cert(0)), {sha256("x")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->Error(), "sem chave");
  const auto* c = buscar<Classificavel>(r.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Classificar().first, "chave_ausente");
  // The store never closes what it keeps or skips.
  EXPECT_EQ(ilegivel->fechada + vazio->fechada + boa->fechada, 0);
}

// ---- confirmations

TEST_F(LojaMac, Confirmar) {
  // Confirmar is true only when the dialog was answered and the reply equals "Sim" exactly; a
  // different case, a trailing space, an empty reply or no answer give false. The buttons are
  // "Não" then "Sim", "Não" is the default, the icon is note, and the title and text pass through
  // unchanged.
  struct Caso {
    std::string resposta;
    bool respondido;
    bool confirma;
  } casos[] = {
      {"Sim", true, true}, {"sim", true, false}, {"Não", true, false},
      {"", true, false},   {"Sim", false, false}, {"Sim ", true, false},
  };
  for (const auto& c : casos) {
    executor.pedidos.clear();
    executor.resposta = {c.resposta, c.respondido};
    EXPECT_EQ(loja->Confirmar(77, "Título \"x\"", "linha 1\nlinha 2"), c.confirma) << c.resposta << c.respondido;
    ASSERT_EQ(executor.pedidos.size(), 1u);
    const auto& p = executor.pedidos[0];
    EXPECT_EQ(p.titulo, "Título \"x\"");
    EXPECT_EQ(p.texto, "linha 1\nlinha 2");
    EXPECT_EQ(p.botoes, (std::vector<std::string>{"Não", "Sim"}));
    EXPECT_EQ(p.padrao, "Não");
    EXPECT_EQ(p.icone, "note");
  }
}

// The buttons are BotaoNao, or "Cancelar" when it is empty, followed by BotaoSim, or "Assinar"
// when it is empty, and the first button is the default. Only a reply equal to the yes button
// counts, so with BotaoSim "Atualizar" a reply of "Assinar" is refused. The text is p.Texto() and
// the icon is caution.
TEST_F(LojaMac, ConfirmarPergunta) {
  struct Caso {
    std::string sim, nao;
    std::vector<std::string> botoes;
    RespostaDialogo resposta;
    bool confirma;
  } casos[] = {
      {"", "", {"Cancelar", "Assinar"}, {"Assinar", true}, true},
      {"", "", {"Cancelar", "Assinar"}, {"Cancelar", true}, false},
      {"", "", {"Cancelar", "Assinar"}, {"", true}, false},
      {"", "", {"Cancelar", "Assinar"}, {"Assinar", false}, false},
      {"Atualizar", "", {"Cancelar", "Atualizar"}, {"Atualizar", true}, true},
      {"Atualizar", "", {"Cancelar", "Atualizar"}, {"Assinar", true}, false},
      {"", "Agora não", {"Agora não", "Assinar"}, {"Assinar", true}, true},
  };
  for (const auto& c : casos) {
    Pergunta p;
    p.Titulo = "KOV Assinador";
    p.Instrucao = "Assinar este documento?";
    p.Conteudo = "Documento: a.pdf";
    p.BotaoSim = c.sim;
    p.BotaoNao = c.nao;
    executor.pedidos.clear();
    executor.resposta = c.resposta;
    EXPECT_EQ(loja->ConfirmarPergunta(0, p), c.confirma) << c.sim << "/" << c.nao << "/" << c.resposta.resposta;
    ASSERT_EQ(executor.pedidos.size(), 1u);
    const auto& d = executor.pedidos[0];
    EXPECT_EQ(d.titulo, "KOV Assinador");
    EXPECT_EQ(d.texto, p.Texto());
    EXPECT_EQ(d.botoes, c.botoes);
    EXPECT_EQ(d.padrao, c.botoes[0]);
    EXPECT_EQ(d.icone, "caution");
  }
}

}  // namespace
}  // namespace kov::teste
