// The certificate listing: filtering, de-duplication, fields, JSON shape and order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "apoio/fabrica_certificados.h"
#include "apoio/loja_falsa.h"
#include "comum/b64.h"
#include "comum/json_leitor.h"
#include "servico/listagem.h"

namespace kov::teste {
namespace {

// Each call can take its own serial, so certificates that share names still differ in DER and
// fingerprint.
CertTeste certificado(const std::string& cn, const std::string& orgEmissor = "AC Comum", long serie = 1) {
  Opcoes o;
  o.sujeito = {{"CN", cn}};
  o.emissor = {{"O", orgEmissor}, {"CN", "Emissora " + orgEmissor}};
  o.serie = serie;
  return emitir(o);
}

// The listing's items, parsed back. The parsed values point into `texto`.
struct Lido {
  std::string texto;
  json::Valor valor;
  // Dereferences the certificados member without a check, so call it only after a successful
  // parse.
  const std::vector<json::Valor>& itens() const { return valor.membro("certificados")->itens; }
};

// Requires a successful result with an empty message and code, then parses Dados. If parsing
// fails, valor is left default-constructed.
Lido listarOk(LojaFalsa& loja) {
  ResultadoAcao r = listar(loja);
  EXPECT_TRUE(r.OK) << r.Mensagem;
  EXPECT_EQ(r.Mensagem, "");
  EXPECT_EQ(r.Codigo, "");
  Lido l;
  l.texto = r.Dados.value_or("");
  auto v = json::ler(l.texto);
  EXPECT_TRUE(v);
  if (v) l.valor = std::move(*v);
  return l;
}

// A missing key returns <ausente>, so in failure output an absent key looks different from an
// empty string.
std::string texto(const json::Valor& item, const char* chave) {
  const json::Valor* v = item.membro(chave);
  return v ? v->texto : "<ausente>";
}

// Pins the exact key order of an item. The subject appears in reversed order with the comma in the
// CN escaped, and the issuer is shown as its CN. The chain drops the leaf even though the store
// passed it first.
TEST(Listar, ItemCompletoComChavesNaOrdemCertaECadeiaSemOProprio) {
  Opcoes folha;
  folha.sujeito = {{"C", "BR"}, {"O", "ICP-Brasil"}, {"CN", "Silva, João"}};
  const Cadeia c = novaCadeia(folha, "ICP-Brasil");
  LojaFalsa loja;
  loja.adicionar(c.folha, {c.folha.cert, c.intermediario.cert, c.raiz.cert}, "Apple Keychain (arquivo)");
  const Lido l = listarOk(loja);
  // The top-level object must hold only the certificados member.
  ASSERT_EQ(l.valor.membros.size(), 1u);
  ASSERT_EQ(l.itens().size(), 1u);
  const json::Valor& item = l.itens()[0];

  std::vector<std::string> chaves;
  for (const auto& [k, v] : item.membros) chaves.push_back(k);
  EXPECT_EQ(chaves, (std::vector<std::string>{"id", "nome", "assunto", "emissor", "valido_ate", "valido_ate_em", "tipo",
                                              "provedor", "icp_brasil", "certificado_b64", "cadeia_b64"}));
  EXPECT_EQ(texto(item, "id"), impressao(*c.folha.cert));
  EXPECT_EQ(texto(item, "nome"), "Silva, João");
  EXPECT_EQ(texto(item, "assunto"), "CN=Silva\\, João,O=ICP-Brasil,C=BR");
  EXPECT_EQ(texto(item, "emissor"), "Intermediaria de Teste");
  // A1 comes from the provider name, following the tipoPorProvedor table below.
  EXPECT_EQ(texto(item, "tipo"), "A1");
  EXPECT_EQ(texto(item, "provedor"), "Apple Keychain (arquivo)");
  EXPECT_TRUE(item.membro("icp_brasil")->booleano);
  EXPECT_EQ(texto(item, "certificado_b64"), b64(c.folha.der));
  const auto& cadeia = item.membro("cadeia_b64")->itens;
  ASSERT_EQ(cadeia.size(), 2u);
  EXPECT_EQ(cadeia[0].texto, b64(c.intermediario.der));
  EXPECT_EQ(cadeia[1].texto, b64(c.raiz.der));
}

TEST(Listar, FormasVaziasSaoListasENuncaNull) {
  LojaFalsa vazia;
  // Empty results must still serialize as an empty array. This holds both for an empty store and
  // for one where every certificate is ineligible (EC key, expired).
  EXPECT_EQ(listar(vazia).Dados, "{\"certificados\":[]}");

  LojaFalsa soInelegiveis;
  Opcoes ec;
  ec.algoritmo = Algoritmo::EC;
  soInelegiveis.adicionar(emitir(ec));
  Opcoes vencido;
  vencido.naoAntes = agora() - 7200;
  vencido.naoDepois = agora() - 60;
  soInelegiveis.adicionar(emitir(vencido));
  EXPECT_EQ(listar(soInelegiveis).Dados, "{\"certificados\":[]}");

  // A chain holding only the certificate itself, and no provider.
  LojaFalsa loja;
  const CertTeste c = certificado("x");
  // With an empty provider, the provedor key is omitted entirely while tipo is kept as an empty
  // string. A chain holding only the leaf becomes an empty array.
  loja.adicionar(c, {c.cert}, "");
  const ResultadoAcao r = listar(loja);
  ASSERT_TRUE(r.Dados);
  EXPECT_NE(r.Dados->find("\"tipo\":\"\",\"icp_brasil\":false,"), std::string::npos) << *r.Dados;
  EXPECT_NE(r.Dados->find("\"cadeia_b64\":[]}"), std::string::npos) << *r.Dados;
  EXPECT_EQ(r.Dados->find("provedor"), std::string::npos);
}

// The EC certificate is skipped as ineligible. The same leaf added twice is listed once, with the
// first entry's provider and its one-element chain.
TEST(Listar, RepetidoSaiUmaVezComOPrimeiroElegivel) {
  const Cadeia c = novaCadeia({});
  LojaFalsa loja;
  Opcoes ec;
  ec.algoritmo = Algoritmo::EC;
  loja.adicionar(emitir(ec));
  loja.adicionar(c.folha, {c.intermediario.cert}, "Primeiro");
  loja.adicionar(c.folha, {c.raiz.cert, c.intermediario.cert}, "Segundo");
  const Lido l = listarOk(loja);
  ASSERT_EQ(l.itens().size(), 1u);
  EXPECT_EQ(texto(l.itens()[0], "provedor"), "Primeiro");
  EXPECT_EQ(l.itens()[0].membro("cadeia_b64")->itens.size(), 1u);
}

// Issuers whose O contains ICP-Brasil come first (Ana before carla). Then names are compared as
// lowercased bytes: the empty name sorts first, Bruno lands between beto and zeca, and ÉDEN comes
// last because UTF-8 É begins with a byte above every ASCII letter.
TEST(Listar, ICPBrasilPrimeiroDepoisNomeEmMinusculasPorBytes) {
  LojaFalsa loja;
  long serie = 1;
  for (const auto& [nome, org] : std::vector<std::pair<std::string, std::string>>{
           {"beto", "Outra"}, {"ÉDEN", "Outra"}, {"zeca", "Outra"}, {"Ana", "AC ICP-Brasil v5"},
           {"carla", "ICP-Brasil"}, {"Bruno", "Outra"}, {"", "Outra"}}) {
    // serie++ gives each certificate a distinct serial, so none of them share a fingerprint.
    loja.adicionar(certificado(nome, org, serie++));
  }
  const Lido l = listarOk(loja);
  std::vector<std::string> nomes;
  for (const json::Valor& item : l.itens()) nomes.push_back(texto(item, "nome"));
  EXPECT_EQ(nomes, (std::vector<std::string>{"Ana", "carla", "", "beto", "Bruno", "zeca", "ÉDEN"}));
}

TEST(Listar, DatasEmUTCQualquerQueSejaOFusoLocal) {
  const char* antigo = std::getenv("TZ");
  const std::string guardado = antigo ? antigo : "";
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  Opcoes o;
  o.naoDepois = 4076443800;  // 2099-03-06T01:30:00Z, still the 5th in São Paulo
  LojaFalsa loja;
  loja.adicionar(emitir(o));
  const Lido l = listarOk(loja);
  // The previous TZ is restored before any assertion, because a failing ASSERT returns early and
  // would leave the zone changed for later tests. tzset makes each change take effect.
  if (antigo) {
    setenv("TZ", guardado.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(l.itens().size(), 1u);
  EXPECT_EQ(texto(l.itens()[0], "valido_ate"), "2099-03-06");
  EXPECT_EQ(texto(l.itens()[0], "valido_ate_em"), "2099-03-06T01:30:00Z");
}

// Covers the last second of a day, a leap day and the epoch. It also covers dates before 1970,
// where -1 must give the previous day rather than round toward zero, and the last second of year
// 9999.
TEST(Listar, FormatosDeData) {
  struct Caso {
    std::int64_t s;
    const char* data;
    const char* dataHora;
  };
  for (const Caso& c : {Caso{1804291199, "2027-03-05", "2027-03-05T23:59:59Z"},
                        Caso{1709208000, "2024-02-29", "2024-02-29T12:00:00Z"},
                        Caso{0, "1970-01-01", "1970-01-01T00:00:00Z"},
                        Caso{-1, "1969-12-31", "1969-12-31T23:59:59Z"},
                        Caso{-631152000, "1950-01-01", "1950-01-01T00:00:00Z"},
                        Caso{253402300799, "9999-12-31", "9999-12-31T23:59:59Z"}}) {
    EXPECT_EQ(dataUTC(c.s), c.data);
    EXPECT_EQ(dataHoraUTC(c.s), c.dataHora);
  }
}

TEST(Listar, FalhaDaLojaMostraOTextoDoErro) {
  LojaFalsa loja;
  loja.erroListar = novoErro("chaveiro trancado");
  const ResultadoAcao r = listar(loja);
  EXPECT_FALSE(r.OK);
  // The store's error text is placed in parentheses inside the fixed message, with code loja and
  // no data.
  EXPECT_EQ(r.Mensagem, "Não foi possível ler os certificados deste computador (chaveiro trancado).");
  EXPECT_EQ(r.Codigo, "loja");
  EXPECT_FALSE(r.Dados);
}

// Matching ignores letter case, as the uppercase APPLE KEYCHAIN and NUVEM cases show. The two
// Microsoft key storage providers differ: software gives A1 and smart card gives A3. An empty
// provider gives an empty type.
TEST(TipoPorProvedor, Tabela) {
  struct Caso {
    const char* provedor;
    const char* tipo;
  };
  for (const Caso& c : {
           Caso{"", ""},
           Caso{"Apple Keychain (arquivo)", "A1"},
           Caso{"APPLE KEYCHAIN", "A1"},
           Caso{"Microsoft Software Key Storage Provider", "A1"},
           Caso{"Microsoft Enhanced Cryptographic Provider, remote edition", "A1"},
           Caso{"Microsoft Strong Cryptographic Provider", "A1"},
           Caso{"Microsoft Base Cryptographic Provider v1.0", "A1"},
           Caso{"Microsoft RSA SChannel Cryptographic Provider", "A1"},
           Caso{"NSS (arquivo)", "A1"},
           Caso{"Apple CryptoTokenKit (token ou cartão)", "A3"},
           Caso{"SafeNet eToken", "A3"},
           Caso{"Cloud HSM Service", "A3 em nuvem"},
           Caso{"Certificado em NUVEM", "A3 em nuvem"},
           Caso{"VIDaaS", "A3 em nuvem"},
           Caso{"BirdID", "A3 em nuvem"},
           Caso{"NeoID", "A3 em nuvem"},
           Caso{"Remote signer", "A3 em nuvem"},
           Caso{"PSC Teste", "A3 em nuvem"},
           Caso{"Microsoft Smart Card Key Storage Provider", "A3"},
       }) {
    EXPECT_EQ(tipoPorProvedor(c.provedor), c.tipo) << c.provedor;
  }
}

TEST(EhICPBrasil, OrganizacaoDoEmissorDoCertificadoOuDaCadeia) {
  const CertTeste icp = certificado("a", "ICP-Brasil");
  const CertTeste minusculo = certificado("b", "icp-brasil");
  const CertTeste dentro = certificado("c", "Autoridade ICP-Brasil v10");
  const CertTeste outro = certificado("d", "Outra");
  Opcoes soSujeito;  // ICP-Brasil only in the subject: not looked at
  soSujeito.sujeito = {{"O", "ICP-Brasil"}};
  soSujeito.emissor = {{"O", "Outra"}};
  const CertTeste sujeito = emitir(soSujeito);

  EXPECT_TRUE(ehICPBrasil({}, *icp.cert));
  EXPECT_TRUE(ehICPBrasil({}, *dentro.cert));
  // The match is case-sensitive: lowercase icp-brasil does not count, while ICP-Brasil inside a
  // longer issuer O does.
  EXPECT_FALSE(ehICPBrasil({}, *minusculo.cert));
  EXPECT_FALSE(ehICPBrasil({}, *sujeito.cert));
  // The chain is searched too. A chain member issued by an ICP-Brasil organization makes the
  // certificate count, even when its own issuer does not.
  EXPECT_FALSE(ehICPBrasil({outro.cert, minusculo.cert}, *outro.cert));
  EXPECT_TRUE(ehICPBrasil({outro.cert, icp.cert}, *outro.cert));
}

}  // namespace
}  // namespace kov::teste
