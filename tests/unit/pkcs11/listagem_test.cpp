// Listing identities from the NSS database and from tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "apoio_pkcs11.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "servico/loja.h"
#include "loja/pedido_pin.h"

namespace kov::teste {
namespace {

using certstore::pkcs11::PKCS11Store;
using certstore::pkcs11::Settings;

struct Visto {
  std::string impressao;
  std::string provedor;
};

std::vector<Visto> listar(PKCS11Store& st) {
  auto ids = st.Identities();
  EXPECT_TRUE(ids) << (ids ? "" : ids.error()->Error());
  std::vector<Visto> r;
  if (!ids) return r;
  for (auto& i : *ids) {
    auto c = i->Certificate();
    EXPECT_TRUE(c);
    auto* pn = dynamic_cast<certstore::ProviderNamer*>(i.get());
    EXPECT_NE(pn, nullptr);
    r.push_back({impressao(**c), pn ? pn->ProviderName() : ""});
  }
  return r;
}

Opcoes folhaCom(const std::string& cn, long serie, Algoritmo alg = Algoritmo::RSA, int indice = 0) {
  Opcoes o;
  o.sujeito = {{"CN", cn}};
  o.serie = serie;
  o.algoritmo = alg;
  o.chave = chaveFixa(alg, indice);
  return o;
}

class ListagemTeste : public ::testing::Test {
 protected:
  SoftHSM hsm;
  DialogoFalso dialogo;

  Settings ajustes(const std::string& banco) {
    Settings s;
    s.databaseDir = banco;
    s.registeredModules = false;
    s.modulePaths = {kSoftHSM};
    s.pins = std::make_shared<kov::PedidoPin>(dialogo);
    return s;
  }
};

// Database identities first, then tokens; the same certificate once; CA certificates and
// certificates without a key in a database whose keys are visible are not identities.
TEST_F(ListagemTeste, OrdemDeduplicacaoEFiltros) {
  auto raiz = emitir([] {
    Opcoes o = folhaCom("AC Raiz", 100);
    o.ca = true;
    o.usoChave = 32 | 64;
    return o;
  }());
  auto a = emitir(folhaCom("Ana", 1, Algoritmo::RSA, 1), &raiz);
  auto semChave = emitir(folhaCom("Bruno", 2, Algoritmo::RSA, 2), &raiz);
  auto d = emitir(folhaCom("Dora", 3, Algoritmo::RSA, 3), &raiz);

  BancoNSS banco;
  banco.importarCertificado(raiz, "raiz", "C,,");
  banco.importarIdentidade(a, "ana");
  banco.importarCertificado(semChave, "bruno");

  hsm.novoToken("Token Um", "1234");
  hsm.importar("Token Um", "1234", raiz, {0x09}, false);
  hsm.importar("Token Um", "1234", d, {0x01});
  hsm.importar("Token Um", "1234", a, {0x02});  // also in the database: listed once, from there

  PKCS11Store st(ajustes(banco.pasta()));
  auto vistos = listar(st);
  ASSERT_EQ(vistos.size(), 2u);
  EXPECT_EQ(vistos[0].impressao, impressao(*a.cert));
  EXPECT_EQ(vistos[0].provedor, "NSS (arquivo)");
  EXPECT_EQ(vistos[1].impressao, impressao(*d.cert));
  EXPECT_EQ(vistos[1].provedor, "Token Um (token ou cartão)");
  EXPECT_TRUE(dialogo.pedidos.empty()) << "listing never asks for a PIN";

  // A second listing of the same store finds the same.
  auto outra = listar(st);
  ASSERT_EQ(outra.size(), 2u);
  EXPECT_EQ(outra[1].impressao, vistos[1].impressao);
}

// Tokens come in slot order, and one token's certificates appear once even when a second
// module shows the same token.
TEST_F(ListagemTeste, DoisTokensEModuloRepetido) {
  auto c1 = emitir(folhaCom("Um", 11));
  auto c2 = emitir(folhaCom("Dois", 12, Algoritmo::EC));
  hsm.novoToken("Primeiro", "1111");
  hsm.novoToken("Segundo", "2222");
  hsm.importar("Primeiro", "1111", c1, {0x01});
  hsm.importar("Segundo", "2222", c2, {0x01});
  auto s = ajustes("");
  s.modulePaths = {kSoftHSM, kSoftHSM};
  PKCS11Store st(s);
  auto vistos = listar(st);
  ASSERT_EQ(vistos.size(), 2u);
  std::vector<std::string> provs = {vistos[0].provedor, vistos[1].provedor};
  std::sort(provs.begin(), provs.end());
  EXPECT_EQ(provs, (std::vector<std::string>{"Primeiro (token ou cartão)", "Segundo (token ou cartão)"}));
}

// With p11-kit's registered modules the trust module is not searched, and the token that
// SoftHSM2 shows through both the registered and the explicit module is listed once.
TEST_F(ListagemTeste, ModulosRegistradosSemModuloDeConfianca) {
  auto c = emitir(folhaCom("Registrado", 21));
  hsm.novoToken("Reg", "1234");
  hsm.importar("Reg", "1234", c, {0x05});
  auto s = ajustes("");
  s.registeredModules = true;
  PKCS11Store st(s);
  auto vistos = listar(st);
  ASSERT_EQ(vistos.size(), 1u);
  EXPECT_EQ(vistos[0].provedor, "Reg (token ou cartão)");

  auto rel = st.Survey();
  bool confianca = false;
  for (auto& m : rel.modules) confianca = confianca || m.trustPolicy;
  EXPECT_TRUE(confianca) << "p11-kit's trust module is registered on this system";
}

// A module that cannot be loaded is shown by the survey and otherwise ignored; nothing
// reaches stderr, which must stay silent while the host serves.
TEST_F(ListagemTeste, ModuloInexistenteSemRuido) {
  auto s = ajustes("");
  s.registeredModules = true;
  s.modulePaths = {"/nao/existe/libmodulo.so", kSoftHSM};
  hsm.novoToken("Quieto", "1234");
  hsm.importar("Quieto", "1234", emitir({}), {0x01});
  ::testing::internal::CaptureStderr();
  PKCS11Store st(s);
  auto r = st.Identities();
  auto rel = st.Survey();
  const std::string ruido = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ruido, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  bool falhou = false;
  for (auto& m : rel.modules) falhou = falhou || (m.path == "/nao/existe/libmodulo.so" && !m.error.empty());
  EXPECT_TRUE(falhou);
}

// The database is reported as broken only when nothing at all could be listed; a missing
// database is not an error.
TEST_F(ListagemTeste, FalhaDoBancoSoSemNadaListado) {
  PastaTemp quebrado;
  std::ofstream(quebrado.caminho() / "cert9.db") << "isto não é sqlite";
  std::ofstream(quebrado.caminho() / "key4.db") << "nem isto";

  {
    PastaTemp vazia;
    PKCS11Store st(ajustes(vazia.caminho().string()));
    auto r = st.Identities();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(std::filesystem::exists(vazia.caminho() / "cert9.db")) << "an empty folder stays empty";
  }
  {
    PKCS11Store st(ajustes(quebrado.caminho().string()));
    auto r = st.Identities();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error()->Error().find("NSS database"), std::string::npos) << r.error()->Error();
  }
  {
    auto c = emitir(folhaCom("Salvo", 31));
    hsm.novoToken("Salva", "1234");
    hsm.importar("Salva", "1234", c, {0x01});
    PKCS11Store st(ajustes(quebrado.caminho().string()));
    auto vistos = listar(st);
    ASSERT_EQ(vistos.size(), 1u);
  }
}

// The chain is assembled from the certificates beside the identity, whatever the verdict,
// and built once.
TEST_F(ListagemTeste, CadeiaComIntermediariosDoMesmoBanco) {
  auto cadeia = novaCadeia(folhaCom("Folha", 41));
  BancoNSS banco;
  banco.importarCertificado(cadeia.raiz, "raiz", "C,,");
  banco.importarCertificado(cadeia.intermediario, "inter", ",,");
  banco.importarIdentidade(cadeia.folha, "folha");
  PKCS11Store st(ajustes(banco.pasta()));
  auto ids = st.Identities();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  auto ch = (*ids)[0]->CertificateChain();
  ASSERT_TRUE(ch) << ch.error()->Error();
  ASSERT_EQ(ch->size(), 3u);
  EXPECT_EQ((*ch)[0]->Raw(), cadeia.folha.der);
  EXPECT_EQ((*ch)[1]->Raw(), cadeia.intermediario.der);
  EXPECT_EQ((*ch)[2]->Raw(), cadeia.raiz.der);
  auto de_novo = (*ids)[0]->CertificateChain();
  ASSERT_TRUE(de_novo);
  EXPECT_EQ((*de_novo)[1].get(), (*ch)[1].get()) << "served from the identity's cache";
}

// Identities under the same CA share its parsed certificates: a listing parses each
// certificate of a database or token once, however many chains show it.
TEST_F(ListagemTeste, CadeiasPartilhamOsCertificadosJaAnalisados) {
  auto cadeia = novaCadeia(folhaCom("Folha A", 51));
  auto b = emitir(folhaCom("Folha B", 52, Algoritmo::RSA, 1), &cadeia.intermediario);
  BancoNSS banco;
  banco.importarCertificado(cadeia.raiz, "raiz", "C,,");
  banco.importarCertificado(cadeia.intermediario, "inter", ",,");
  banco.importarIdentidade(cadeia.folha, "a");
  banco.importarIdentidade(b, "b");
  PKCS11Store st(ajustes(banco.pasta()));
  auto ids = st.Identities();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  auto ca = (*ids)[0]->CertificateChain();
  auto cb = (*ids)[1]->CertificateChain();
  ASSERT_TRUE(ca && cb);
  ASSERT_EQ(ca->size(), 3u);
  ASSERT_EQ(cb->size(), 3u);
  EXPECT_NE((*ca)[0]->Raw(), (*cb)[0]->Raw());
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ((*ca)[i].get(), (*cb)[i].get()) << "link " << i << " parsed twice";
  }
  EXPECT_EQ((*ca)[1]->Raw(), cadeia.intermediario.der);
  EXPECT_EQ((*ca)[2]->Raw(), cadeia.raiz.der);
}

// Two intermediates with the same name and different keys: each leaf's chain goes
// through the one its authority key identifier names, although chains are built once per
// issuer and reused by the leaves that name the same one.
TEST_F(ListagemTeste, CadeiaPeloIdentificadorDaChaveDoEmissor) {
  auto id20 = [](std::uint8_t b) { return Bytes(20, b); };
  auto skid = [&](std::uint8_t b) {
    Bytes v = {0x04, 0x14};
    for (std::uint8_t x : id20(b)) v.push_back(x);
    return ExtensaoBruta{"2.5.29.14", v};
  };
  auto akid = [&](std::uint8_t b) {
    Bytes v = {0x30, 0x16, 0x80, 0x14};
    for (std::uint8_t x : id20(b)) v.push_back(x);
    return ExtensaoBruta{"2.5.29.35", v};
  };
  Opcoes r;
  r.sujeito = {{"O", "AC Teste"}, {"CN", "Raiz"}};
  r.ca = true;
  r.usoChave = 32 | 64;
  r.chave = chaveFixa(Algoritmo::RSA, 100);
  r.serie = 900;
  const CertTeste raiz = emitir(r);
  auto inter = [&](std::uint8_t id, int chave, long serie) {
    Opcoes o = r;
    o.sujeito = {{"O", "AC Teste"}, {"CN", "AC Intermediaria"}};
    o.chave = chaveFixa(Algoritmo::RSA, chave);
    o.serie = serie;
    o.extensoes = {skid(id)};
    return emitir(o, &raiz);
  };
  const CertTeste a = inter(0xAA, 101, 901), b = inter(0xBB, 102, 902);
  struct Folha {
    const CertTeste* emissor;
    std::uint8_t id;
    CertTeste cert;
  };
  std::vector<Folha> folhas = {{&a, 0xAA, {}}, {&b, 0xBB, {}}, {&a, 0xAA, {}}, {&b, 0xBB, {}}};
  BancoNSS banco;
  banco.importarCertificado(raiz, "raiz", "C,,");
  banco.importarCertificado(a, "inter a");
  banco.importarCertificado(b, "inter b");
  for (std::size_t i = 0; i < folhas.size(); ++i) {
    Opcoes o = folhaCom("Folha " + std::to_string(i), 910 + static_cast<long>(i), Algoritmo::RSA, static_cast<int>(i));
    o.extensoes = {akid(folhas[i].id)};
    folhas[i].cert = emitir(o, folhas[i].emissor);
    banco.importarIdentidade(folhas[i].cert, "folha" + std::to_string(i));
  }
  PKCS11Store st(ajustes(banco.pasta()));
  auto ids = st.Identities();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), folhas.size());
  for (auto& id : *ids) {
    auto c = id->Certificate();
    ASSERT_TRUE(c);
    auto f = std::find_if(folhas.begin(), folhas.end(), [&](const Folha& x) { return x.cert.der == (*c)->Raw(); });
    ASSERT_NE(f, folhas.end());
    auto ch = id->CertificateChain();
    ASSERT_TRUE(ch);
    ASSERT_EQ(ch->size(), 3u) << (*c)->CnSujeito();
    EXPECT_EQ((*ch)[1]->Raw(), f->emissor->der) << (*c)->CnSujeito();
    EXPECT_EQ((*ch)[2]->Raw(), raiz.der) << (*c)->CnSujeito();
  }
}

// Certificates are read whole whatever their size, on a token and in the database: one
// read serves the usual sizes, a larger one falls back to asking the size first.
TEST_F(ListagemTeste, CertificadosDeQualquerTamanho) {
  struct Caso {
    const char* nome;
    std::size_t extra;  // bytes of an opaque extension that make the certificate grow
  };
  const Caso casos[] = {{"pequeno", 0}, {"perto_do_limite", 3000}, {"grande", 6000}, {"enorme", 40000}};
  hsm.novoToken("Grandes", "1234");
  BancoNSS banco;
  std::vector<CertTeste> feitos;
  long serie = 60;
  for (const Caso& c : casos) {
    Opcoes o = folhaCom(c.nome, serie, Algoritmo::RSA, static_cast<int>(serie % 4));
    if (c.extra > 0) o.extensoes.push_back({"1.3.6.1.4.1.99999.1", [&] {
                                              Bytes v{0x04, 0x82, 0, 0};  // OCTET STRING, 2-byte length
                                              v[2] = static_cast<std::uint8_t>(c.extra >> 8);
                                              v[3] = static_cast<std::uint8_t>(c.extra);
                                              v.resize(4 + c.extra, 0x5a);
                                              return v;
                                            }()});
    feitos.push_back(emitir(o));
    ++serie;
  }
  for (std::size_t i = 0; i < feitos.size(); ++i) {
    if (i % 2 == 0) {
      hsm.importar("Grandes", "1234", feitos[i], {static_cast<std::uint8_t>(i + 1)});
    } else {
      banco.importarIdentidade(feitos[i], "c" + std::to_string(i));
    }
  }
  PKCS11Store st(ajustes(banco.pasta()));
  auto ids = st.Identities();
  ASSERT_TRUE(ids) << ids.error()->Error();
  std::map<std::string, Bytes> lidos;
  for (auto& id : *ids) {
    auto c = id->Certificate();
    ASSERT_TRUE(c);
    lidos[(*c)->CnSujeito()] = (*c)->Raw();
  }
  for (std::size_t i = 0; i < feitos.size(); ++i) {
    SCOPED_TRACE(casos[i].nome);
    ASSERT_TRUE(lidos.contains(casos[i].nome));
    EXPECT_EQ(lidos[casos[i].nome], feitos[i].der);
  }
}

// The survey names the database and each token without logging in.
TEST_F(ListagemTeste, LevantamentoSemLogin) {
  BancoNSS banco("segredo");
  hsm.novoToken("Levantado", "1234");
  PKCS11Store st(ajustes(banco.pasta()));
  auto rel = st.Survey();
  EXPECT_TRUE(rel.databaseFound);
  EXPECT_TRUE(rel.databaseError.empty()) << rel.databaseError;
  ASSERT_GE(rel.modules.size(), 2u);
  bool banco_visto = false, token_visto = false;
  for (auto& m : rel.modules) {
    for (auto& t : m.tokens) {
      banco_visto = banco_visto || t.label == "NSS Certificate DB";
      token_visto = token_visto || t.label == "Levantado";
    }
  }
  EXPECT_TRUE(banco_visto);
  EXPECT_TRUE(token_visto);
  EXPECT_TRUE(dialogo.pedidos.empty());
}

}  // namespace
}  // namespace kov::teste
