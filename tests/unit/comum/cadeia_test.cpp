// Chains worked out without OpenSSL's verifier: wherever that reading decides, it decides
// what the verifier builds; where the verifier could choose otherwise, it does not decide.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apoio/fabrica_certificados.h"
#include "comum/cripto/cadeia.h"

namespace kov::teste {
namespace {

// The hash OpenSSL names its certificate folder's files by.
TEST(HashDoNome, OMesmoDoOpenSSL) {
  using C = Codificacao;
  // Each name mixes string encodings, multi-valued RDNs (the trailing true joins an attribute to
  // the previous RDN), spacing and case, so the two hashes agree only if hashDoNome reads the name
  // the way OpenSSL does; the last entry holds only control characters.
  const std::vector<std::vector<Atributo>> nomes = {
      {{"CN", "Titular"}},
      {{"C", "BR", C::Printable}, {"O", "ICP-Brasil"}, {"OU", "Secretaria da Receita Federal do Brasil - RFB"},
       {"CN", "FULANO DE TAL:12345678900"}},
      {{"CN", "  Espaços   nas\tbordas e   no meio  "}},
      {{"CN", "MAIÚSCULAS e minúsculas ÇÃO"}, {"O", "Org", C::Printable}},
      {{"CN", "bmp", C::BMP}, {"O", "latin-1 ação", C::T61}, {"1.2.840.113549.1.9.1", "a@b.c", C::IA5}},
      {{"O", "b"}, {"CN", "a", C::UTF8, true}, {"OU", "c", C::UTF8, true}},  // one RDN of three values
      {{"CN", "z"}, {"CN", "A", C::UTF8, true}},
      {{"2.16.76.1.3.3", "12345678000190"}},
      {{"CN", "\n\v\f\r"}},
  };
  for (const auto& n : nomes) {
    Opcoes o;
    o.sujeito = n;
    const CertTeste c = emitir(o);
    int ok = 0;
    // The null library context and property query give OpenSSL's default hash, which is the
    // reference; ok reports whether OpenSSL could compute it.
    const unsigned long esperado = X509_NAME_hash_ex(c.cert->NomeSujeito(), nullptr, nullptr, &ok);
    ASSERT_EQ(ok, 1);
    const auto h = hashDoNome(c.cert->NomeSujeito());
    ASSERT_TRUE(h) << c.cert->DnSujeito();
    EXPECT_EQ(*h, esperado) << c.cert->DnSujeito();
  }
}

// The chain OpenSSL's verifier builds from `candidatos` with no trust anchor.
std::vector<Bytes> cadeiaDoOpenSSL(const CertTeste& folha, const std::vector<const CertTeste*>& candidatos) {
  // The store is empty, so the verifier has no anchor; its result is ignored and only the chain it
  // built is read back from the context.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> ancoras(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> outros(sk_X509_new_null(),
                                                                   [](STACK_OF(X509)* s) { sk_X509_free(s); });
  // The stack only borrows the X509 pointers: sk_X509_free releases the stack and not the
  // certificates, which stay with the CertTeste objects.
  for (const CertTeste* c : candidatos) sk_X509_push(outros.get(), c->cert->ObjetoX509());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), ancoras.get(), folha.cert->ObjetoX509(), outros.get()), 1);
  (void)X509_verify_cert(ctx.get());
  std::vector<Bytes> r;
  // get1_chain returns a new stack holding its own reference on each certificate, hence the
  // pop_free with X509_free below.
  STACK_OF(X509)* feita = X509_STORE_CTX_get1_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(feita); ++i) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(sk_X509_value(feita, i), &der);
    r.emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  sk_X509_pop_free(feita, X509_free);
  return r;
}

// Builds a raw extension under oid whose value is 20 copies of b behind one of two fixed headers,
// one for the subject form and one for the authority form; the same b on both sides gives
// identifiers that match.
ExtensaoBruta idDaChave(const char* oid, std::uint8_t b, bool comoAutoridade) {
  Bytes v = comoAutoridade ? Bytes{0x30, 0x16, 0x80, 0x14} : Bytes{0x04, 0x14};
  v.insert(v.end(), 20, b);
  return ExtensaoBruta{oid, v};
}

TEST(CadeiaSemOVerificador, DecideSoOQueOVerificadorFaria) {
  Opcoes r;
  r.sujeito = {{"O", "AC Teste"}, {"CN", "Raiz"}};
  r.ca = true;
  r.usoChave = 32 | 64;
  r.chave = chaveFixa(Algoritmo::RSA, 200);
  const CertTeste raiz = emitir(r);
  auto ac = [&](const std::string& cn, int chave, std::vector<ExtensaoBruta> extras = {}, bool comCa = true) {
    Opcoes o = r;
    o.sujeito = {{"O", "AC Teste"}, {"CN", cn}};
    o.chave = chaveFixa(Algoritmo::RSA, chave);
    // Serial 300 plus the key seed keeps the intermediates' serials apart, e.g. 501 for key 201
    // and 502 for its same-named twin.
    o.serie = 300 + chave;
    // With comCa false the ca option is cleared, and the CA marking comes only from extras, as for
    // comLimite.
    if (!comCa) o.ca.reset();
    o.extensoes = std::move(extras);
    return emitir(o, &raiz);
  };
  const CertTeste inter = ac("AC Intermediaria", 201);
  // Same subject and issuer as inter but another key, so two candidates fit the leaf's issuer
  // name.
  const CertTeste outraMesmoNome = ac("AC Intermediaria", 202);
  // CA:true, pathLenConstraint 0, as the issuing CAs of ICP-Brasil carry.
  const CertTeste comLimite =
      ac("AC Com Limite", 203, {{"2.5.29.19", {0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x00}, true}}, false);
  const CertTeste usoIlegivel = ac("AC Id Ilegivel", 204, {{"2.5.29.14", {0x05, 0x00}}});
  const CertTeste comId = ac("AC Com Id", 205, {idDaChave("2.5.29.14", 0xAA, false)});
  Opcoes e = r;
  e.sujeito = {{"O", "AC Teste"}, {"CN", "AC Curva"}};
  e.algoritmo = Algoritmo::EC;
  e.chave = chaveFixa(Algoritmo::EC, 206);
  const CertTeste curva = emitir(e, &raiz);
  Opcoes rs = r;
  rs.sujeito = {{"O", "AC Teste"}, {"CN", "Raiz Sem keyCertSign"}};
  // A root whose key-usage mask differs from the one given to the other CAs; the case built on it
  // expects cadeiaSimples not to decide.
  rs.usoChave = 1;
  rs.chave = chaveFixa(Algoritmo::RSA, 207);
  const CertTeste raizSemAssinarCertificados = emitir(rs);
  Opcoes ri = rs;
  ri.sujeito = {{"O", "AC Teste"}, {"CN", "AC Sob Raiz Estranha"}};
  ri.usoChave = 32 | 64;
  ri.chave = chaveFixa(Algoritmo::RSA, 208);
  const CertTeste sobRaizEstranha = emitir(ri, &raizSemAssinarCertificados);

  // Every leaf shares subject, serial and key; only the issuer, extra extensions and an optional
  // issuer name written in place of the issuer's own vary.
  auto folha = [&](const CertTeste* emissor, std::vector<ExtensaoBruta> extras = {},
                   std::vector<Atributo> nomeDoEmissor = {}) {
    Opcoes o;
    o.sujeito = {{"CN", "Titular"}};
    o.usoChave = 1 | 2;
    o.serie = 77;
    o.chave = chaveFixa(Algoritmo::RSA, 209);
    o.extensoes = std::move(extras);
    o.emissor = std::move(nomeDoEmissor);
    return emitir(o, emissor);
  };
  Opcoes autoassinada;
  autoassinada.sujeito = {{"CN", "Sozinha"}};
  autoassinada.chave = chaveFixa(Algoritmo::RSA, 210);

  // Anchor predicate that never matches, so no candidate is taken as a possible anchor.
  const auto nenhuma = [](const CertificadoX509&) { return false; };
  struct Caso {
    const char* nome;
    CertTeste folha;
    std::vector<const CertTeste*> candidatos;
    bool decide;
    std::function<bool(const CertificadoX509&)> ancora;
  };
  // decide true means cadeiaSimples must return a chain equal to the verifier's; false means it
  // must return nothing and leave the case to the verifier.
  const Caso casos[] = {
      {"raiz e intermediária presentes", folha(&inter), {&inter, &raiz}, true, nenhuma},
      {"sem a raiz", folha(&inter), {&inter}, true, nenhuma},
      {"sem emissor algum", folha(&inter), {&raiz}, true, nenhuma},
      {"intermediária com limite de caminho", folha(&comLimite), {&raiz, &comLimite}, true, nenhuma},
      {"nome do emissor igual só na forma canônica", folha(&inter, {}, {{"O", "  ac   TESTE "}, {"CN", "ac intermediaria"}}),
       {&inter, &raiz}, true, nenhuma},
      {"identificador da chave que confere", folha(&comId, {idDaChave("2.5.29.35", 0xAA, true)}), {&comId, &raiz},
       true, nenhuma},
      {"identificador da chave que não confere", folha(&comId, {idDaChave("2.5.29.35", 0xBB, true)}),
       {&comId, &raiz}, false, nenhuma},
      {"duas intermediárias com o mesmo nome", folha(&inter), {&inter, &outraMesmoNome, &raiz}, false, nenhuma},
      {"extensão ilegível no emissor", folha(&usoIlegivel), {&usoIlegivel, &raiz}, false, nenhuma},
      {"emissor de chave EC", folha(&curva), {&curva, &raiz}, false, nenhuma},
      {"raiz cujo uso não inclui assinar certificados", folha(&sobRaizEstranha),
       {&sobRaizEstranha, &raizSemAssinarCertificados}, false, nenhuma},
      {"folha autoassinada", emitir(autoassinada), {&raiz}, false, nenhuma},
      {"raiz que a pasta de âncoras pode ter", folha(&inter), {&inter, &raiz}, false,
       [&](const CertificadoX509& c) { return X509_NAME_cmp(c.NomeEmissor(), raiz.cert->NomeSujeito()) == 0; }},
  };
  for (const Caso& c : casos) {
    std::vector<CertX509> candidatos;
    for (const CertTeste* x : c.candidatos) candidatos.push_back(x->cert);
    // ancora tells cadeiaSimples which certificates an anchor folder might complete; in the last
    // case it matches anything issued under the root's name, such as inter, so the outcome depends
    // on that folder and must not be decided here.
    const auto feita = cadeiaSimples(c.folha.cert, candidatos, c.ancora);
    EXPECT_EQ(feita.has_value(), c.decide) << c.nome;
    if (!feita) continue;
    std::vector<Bytes> ders;
    for (const CertX509& x : *feita) ders.push_back(x->Raw());
    // Chains are compared as DER, leaf first, against what OpenSSL's verifier built from the same
    // candidates with no anchors.
    EXPECT_EQ(ders, cadeiaDoOpenSSL(c.folha, c.candidatos)) << c.nome;
  }
}

}  // namespace
}  // namespace kov::teste
