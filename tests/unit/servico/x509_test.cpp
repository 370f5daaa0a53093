// Parsed certificates: what the signing service reads from them, and the DN text form.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <initializer_list>
#include <sstream>

#include "apoio/nomes.h"
#include "apoio/fabrica_certificados.h"
#include "comum/cripto/resumo.h"
#include "comum/cripto/certificado_x509.h"

namespace kov::teste {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

// Issues a test certificate with only the subject set and every other option at its default.
CertTeste comSujeito(std::vector<Atributo> sujeito) {
  Opcoes o;
  o.sujeito = std::move(sujeito);
  return emitir(o);
}

// Analisar must take exactly one DER certificate. Trailing bytes, a missing last byte, two
// concatenated copies, empty input and a bare two-byte element are all refused. On success, Raw
// returns the input unchanged.
TEST(CertificadoX509, RecusaBytesQueNaoSaoExatamenteUmCertificado) {
  const Bytes der = emitir({}).der;
  Bytes comSobra = der;
  comSobra.push_back(0);
  Bytes cortado(der.begin(), der.end() - 1);
  Bytes doisSeguidos = der;
  doisSeguidos.insert(doisSeguidos.end(), der.begin(), der.end());
  for (const Bytes& b : {Bytes{}, comSobra, cortado, doisSeguidos, Bytes{0x30, 0x00}}) {
    EXPECT_FALSE(CertificadoX509::Analisar(b)) << b.size() << " bytes";
  }
  auto ok = CertificadoX509::Analisar(der);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Raw(), der);
}

// Each algorithm the factory issues must map to its key type and yield a usable public key object.
TEST(CertificadoX509, TipoDeChave) {
  struct Caso {
    Algoritmo alg;
    TipoChave esperado;
  };
  for (const Caso& c : {Caso{Algoritmo::RSA, TipoChave::RSA}, Caso{Algoritmo::EC, TipoChave::EC},
                        Caso{Algoritmo::Ed25519, TipoChave::Ed25519}}) {
    Opcoes o;
    o.algoritmo = c.alg;
    const CertTeste t = emitir(o);
    ASSERT_TRUE(t.cert);
    EXPECT_EQ(t.cert->TipoDaChave(), c.esperado);
    EXPECT_NE(t.cert->ChavePublica(), nullptr);
  }
}

// The light parse keeps the public key as bytes and reads the rest by a template of its
// own: on certificates damaged one byte at a time it must accept and refuse what OpenSSL's
// own parser does (with the same checks on validity and extensions on top), and read the
// same key type, usage and CA flag.
TEST(CertificadoX509, DanificadoComoOOpenSSLOLe) {
  // OpenSSL's verdict that the light parse is held to. d2i_X509 must consume every byte, both
  // validity times must convert, and key usage and basic constraints, where present, must occur
  // once and decode. The X509 goes out through saida even when ok is false, so the caller frees
  // it.
  auto referencia = [](const Bytes& der, X509** saida) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) return false;
    *saida = x;
    std::tm tm{};
    // d2i_X509 advances p; p reaching the end means nothing trails the certificate.
    bool ok = p == der.data() + der.size() && ASN1_TIME_to_tm(X509_get0_notBefore(x), &tm) == 1 &&
              ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) == 1;
    for (int nid : {NID_key_usage, NID_basic_constraints}) {
      const int pos = X509_get_ext_by_NID(x, nid, -1);
      if (pos < 0) continue;
      int critica = 0;
      void* v = X509_get_ext_d2i(x, nid, &critica, nullptr);
      // Searching again after pos finds a second copy of the extension, which counts as a refusal,
      // like a null decode.
      ok = ok && X509_get_ext_by_NID(x, nid, pos) < 0 && v != nullptr;
      if (nid == NID_key_usage) ASN1_BIT_STRING_free(static_cast<ASN1_BIT_STRING*>(v));
      if (nid == NID_basic_constraints) BASIC_CONSTRAINTS_free(static_cast<BASIC_CONSTRAINTS*>(v));
    }
    return ok;
  };
  // A public key that OpenSSL fails to decode gives Nenhuma. Only RSA and EC are issued here, so
  // Outra only appears if damage changes the key algorithm.
  auto tipoDe = [](X509* x) {
    EVP_PKEY* k = X509_get0_pubkey(x);
    if (k == nullptr) return TipoChave::Nenhuma;
    switch (EVP_PKEY_get_base_id(k)) {
      case EVP_PKEY_RSA: return TipoChave::RSA;
      case EVP_PKEY_EC: return TipoChave::EC;
      default: return TipoChave::Outra;
    }
  };
  // Both counts must be large, or the test could pass by refusing every damaged certificate.
  int aceitos = 0, recusados = 0;
  for (Algoritmo alg : {Algoritmo::RSA, Algoritmo::EC}) {
    Opcoes o;
    o.algoritmo = alg;
    // Setting usoChave and ca makes both checked extensions present, so damage can land in them.
    o.usoChave = 1 | 2;
    o.ca = false;
    const Bytes original = emitir(o).der;
    for (std::size_t i = 0; i < original.size(); ++i) {
      // Each byte is set to 0x00 or 0xFF, or gets its lowest or highest bit flipped. A value equal
      // to the original just re-tests the intact certificate.
      for (std::uint8_t novo : {std::uint8_t{0x00}, std::uint8_t{0xFF}, static_cast<std::uint8_t>(original[i] ^ 0x01),
                                static_cast<std::uint8_t>(original[i] ^ 0x80)}) {
        Bytes der = original;
        der[i] = novo;
        X509* x = nullptr;
        const bool esperado = referencia(der, &x);
        auto c = CertificadoX509::Analisar(der);
        EXPECT_EQ(static_cast<bool>(c), esperado) << "byte " << i << " = " << int{novo};
        // Fields are compared only when both sides accept; a disagreement on acceptance already
        // failed above.
        if (c && esperado) {
          EXPECT_EQ((*c)->TipoDaChave(), tipoDe(x)) << "byte " << i << " = " << int{novo};
          EXPECT_EQ((*c)->EhCA(), (X509_get_extension_flags(x) & EXFLAG_CA) != 0)
              << "byte " << i;
          ++aceitos;
        } else {
          ++recusados;
        }
        // OpenSSL's free functions accept null, so this runs whether or not d2i_X509 succeeded.
        X509_free(x);
      }
    }
  }
  EXPECT_GT(aceitos, 100);
  EXPECT_GT(recusados, 100);
}

// One DER element; extension values are built with it.
Bytes tlv(std::uint8_t tag, std::initializer_list<Bytes> partes) {
  Bytes conteudo;
  for (const Bytes& p : partes) conteudo.insert(conteudo.end(), p.begin(), p.end());
  Bytes r{tag};
  const std::size_t n = conteudo.size();
  if (n >= 0x100) r.insert(r.end(), {0x82, static_cast<std::uint8_t>(n >> 8)});
  if (n >= 0x80 && n < 0x100) r.push_back(0x81);
  r.push_back(static_cast<std::uint8_t>(n & 0xff));
  r.insert(r.end(), conteudo.begin(), conteudo.end());
  return r;
}
// The characters' bytes without a terminator, for use as DER string content.
Bytes bytesDe(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Everything the listing, the chains and signing read of a certificate, as one text.
std::string retrato(const CertificadoX509& c) {
  // Fields are joined with '|' so that one string comparison covers them all and a mismatch prints
  // both readings whole.
  std::ostringstream o;
  o << hex(c.Sha1Der()) << '|' << static_cast<int>(c.TipoDaChave()) << '|' << hex(c.ModuloRsa()) << '|'
    << hex(c.ExpoenteRsa()) << '|' << c.NaoAntes() << '|' << c.NaoDepois() << '|' << c.UsoChave() << '|' << c.EhCA()
    << '|' << c.CnSujeito() << '|' << c.DnSujeito() << '|' << c.CnEmissor() << '|';
  for (const std::string& org : c.OEmissor()) o << org << ';';
  const auto h = c.HashDoEmissor();
  const auto auto_ = c.Autoassinado();
  // Empty optionals print as -1 and "incerto", so "unknown" is told apart from a real answer.
  o << '|' << hex(vista(c.ChaveDoEmissor())) << '|' << (h ? static_cast<long long>(*h) : -1LL) << '|'
    << (auto_ ? (*auto_ ? "auto" : "emitido") : "incerto");
  return o.str();
}

// The certificates of an ICP-Brasil-like chain, with the extensions such issuers write.
Opcoes folhaComoAsDeMercado() {
  // The same 20 bytes serve as both the authority and the subject key identifier.
  const Bytes id20(20, 0x5a);
  const Bytes oidOutro = {0x06, 0x05, 0x60, 0x4c, 0x01, 0x03, 0x01};  // 2.16.76.1.3.1
  Opcoes o;
  // The subject mixes string encodings, has two OU values (one with doubled and trailing spaces),
  // one attribute flagged true, and a T61 value that is not valid UTF-8.
  o.sujeito = {{"C", "BR", Codificacao::Printable},
               {"O", "ICP-Brasil"},
               {"ST", "SP"},
               {"L", "S\xe3o Paulo", Codificacao::T61},
               {"OU", "Secretaria da Receita Federal do Brasil - RFB"},
               {"OU", "AR  Exemplo ", Codificacao::Printable},
               {"OU", "Presencial", Codificacao::UTF8, true},
               {"CN", "JOSÉ DA SILVA:12345678901"},
               {"1.2.840.113549.1.9.1", "jose@exemplo.com.br", Codificacao::IA5}};
  o.usoChave = 1 | 2 | 4;
  o.ca = false;
  // Extensions are given as raw DER built with tlv, including a name of the 0xa4 form nested four
  // levels deep.
  o.extensoes = {
      {"2.5.29.17", tlv(0x30, {tlv(0xa0, {oidOutro, tlv(0xa0, {tlv(0x04, {bytesDe("01011980123")})})}),
                               tlv(0x81, {bytesDe("jose@exemplo.com.br")}), tlv(0x82, {bytesDe("exemplo.com.br")}),
                               tlv(0xa4, {tlv(0x30, {tlv(0x31, {tlv(0x30, {{0x06, 0x03, 0x55, 0x04, 0x03},
                                                                            tlv(0x0c, {bytesDe("Dir")})})})})}),
                               tlv(0x87, {{127, 0, 0, 1}})})},
      {"2.5.29.31", tlv(0x30, {tlv(0x30, {tlv(0xa0, {tlv(0xa0, {tlv(0x86, {bytesDe("http://lcr.exemplo/ac.crl")})})})})})},
      {"2.5.29.37", tlv(0x30, {{0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02},
                               {0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x04}})},
      {"2.5.29.32", tlv(0x30, {tlv(0x30, {{0x06, 0x05, 0x60, 0x4c, 0x01, 0x02, 0x01}})})},
      {"2.5.29.35", tlv(0x30, {tlv(0x80, {id20})})},
      {"2.5.29.14", tlv(0x04, {id20})},
  };
  return o;
}

// A certificate read without OpenSSL must read as it does through OpenSSL alone, in every
// field anyone looks at; whatever the plain reader is not sure of, it leaves to OpenSSL.
// Checked on certificates of the shapes issuers write and on them damaged byte by byte.
TEST(CertificadoX509, SemOpensslLeOMesmoQueComOpenssl) {
  // semOpenssl is checked only for the leaf; the root and intermediate are compared but may go
  // either way.
  struct Caso {
    const char* nome;
    Opcoes opcoes;
    bool semOpenssl;  // the plain reader takes it
  };
  std::vector<Caso> casos;
  casos.push_back({"simples", {}, true});
  casos.push_back({"de mercado", folhaComoAsDeMercado(), true});
  Opcoes o;
  o.sujeito = {{"CN", "Nome em BMP", Codificacao::BMP}};
  casos.push_back({"BMPString", o, false});
  // o is reset before each case so that options from one case never leak into the next.
  o = {};
  o.algoritmo = Algoritmo::EC;
  casos.push_back({"chave EC", o, false});
  o = {};
  o.extensoes = {{"2.5.29.19", tlv(0x30, {{0x01, 0x01, 0xff}, {0x02, 0x01, 0x00}}), true}};
  casos.push_back({"CA com limite de caminho", o, true});
  o = {};
  o.naoDepois = 2840140800;  // GeneralizedTime
  o.sujeito = {{"CN", "  Muitos   espaços  "}, {"O", "MAIÚSCULAS e minúsculas"}};
  casos.push_back({"tempo generalizado e espaços", o, true});
  o = {};
  o.extensoes = {{"2.5.29.35", tlv(0x30, {tlv(0x80, {{1, 2}}), tlv(0x82, {{0x05}})})}};
  casos.push_back({"AKI com número de série", o, false});
  o = {};
  o.extensoes = {{"2.5.29.37", tlv(0x30, {{0x06, 0x01, 0x2a}})}, {"2.5.29.37", tlv(0x30, {{0x06, 0x01, 0x2a}})}};
  casos.push_back({"extensão repetida", o, false});
  o = {};
  o.extensoes = {{"2.5.29.17", tlv(0x30, {tlv(0xa3, {{0x05, 0x00}})})}};
  casos.push_back({"nome alternativo de tipo raro", o, false});

  // Both readers must agree on acceptance. When both accept, every retrato field must match, and
  // EmitidoPor must give the same answer whichever side was read which way. The return value says
  // whether the plain reader handled it, and is false when Analisar refused.
  auto comparar = [](const Bytes& der, const std::string& onde) {
    auto a = CertificadoX509::Analisar(der);
    auto b = CertificadoX509::AnalisarComOpenssl(der);
    EXPECT_EQ(static_cast<bool>(a), static_cast<bool>(b)) << onde;
    if (!a || !b) return a && (*a)->LidoSemOpenssl();
    EXPECT_EQ(retrato(**a), retrato(**b)) << onde;
    EXPECT_EQ((*a)->EmitidoPor(**b), (*b)->EmitidoPor(**a)) << onde;
    EXPECT_TRUE((*a)->EmissorTemNomeDe(**b) == (*b)->EmissorTemNomeDe(**b)) << onde;
    return (*a)->LidoSemOpenssl();
  };
  for (const Caso& c : casos) {
    const Cadeia cadeia = novaCadeia(c.opcoes);
    // All three certificates of the chain are compared, but only the leaf's reader choice is held
    // to the case.
    for (const CertTeste* t : {&cadeia.raiz, &cadeia.intermediario, &cadeia.folha}) {
      const bool semOpenssl = comparar(t->der, c.nome);
      if (t == &cadeia.folha) {
        EXPECT_EQ(semOpenssl, c.semOpenssl) << c.nome;
      }
    }
    // The chain's links judged the same whichever way each side was read.
    for (const CertTeste* filho : {&cadeia.intermediario, &cadeia.folha}) {
      // Every child is paired with every certificate, including wrong parents and itself, so that
      // false links must also agree across the two readers.
      for (const CertTeste* pai : {&cadeia.raiz, &cadeia.intermediario, &cadeia.folha}) {
        auto f1 = CertificadoX509::Analisar(filho->der), f2 = CertificadoX509::AnalisarComOpenssl(filho->der);
        auto p1 = CertificadoX509::Analisar(pai->der), p2 = CertificadoX509::AnalisarComOpenssl(pai->der);
        ASSERT_TRUE(f1 && f2 && p1 && p2) << c.nome;
        EXPECT_EQ((*f1)->EmitidoPor(**p1), (*f2)->EmitidoPor(**p2)) << c.nome;
        EXPECT_EQ((*f1)->EmitidoPor(**p2), (*f2)->EmitidoPor(**p1)) << c.nome;
        EXPECT_EQ((*f1)->EmissorTemNomeDe(**p1), (*f2)->EmissorTemNomeDe(**p2)) << c.nome;
      }
    }
  }
  // The damage pass runs on the richest leaf. Masks flip bit 0, bit 7 and bit 5; bit 5 flips the
  // case of ASCII letters inside names.
  const Bytes rico = novaCadeia(folhaComoAsDeMercado()).folha.der;
  int semOpenssl = 0;
  for (std::size_t i = 0; i < rico.size(); ++i) {
    for (std::uint8_t mascara : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0x20}}) {
      Bytes der = rico;
      der[i] ^= mascara;
      semOpenssl += comparar(der, "byte " + std::to_string(i) + " ^ " + std::to_string(mascara)) ? 1 : 0;
    }
  }
  // More than 1000 damaged certificates must still be read by the plain reader, so falling back to
  // OpenSSL cannot be the only path that agrees.
  EXPECT_GT(semOpenssl, 1000) << "damage the plain reader still takes (signature, key, names, values)";
}

// The key-usage extension written byte by byte, so the bit order is checked against the
// encoding itself and not against the factory's own idea of it.
TEST(CertificadoX509, UsoDeChaveNaNumeracaoDoProduto) {
  // The expected numbering gives each named usage bit the next power of two, in the order of the
  // comments: digitalSignature is 1, keyEncipherment 4 and decipherOnly 256.
  struct Caso {
    Bytes ext;
    std::uint32_t esperado;
  };
  const Caso casos[] = {
      {{0x03, 0x02, 0x07, 0x80}, 1},           // digitalSignature
      {{0x03, 0x02, 0x06, 0x40}, 2},           // contentCommitment
      {{0x03, 0x02, 0x05, 0x20}, 4},           // keyEncipherment
      {{0x03, 0x02, 0x05, 0xA0}, 5},           // digitalSignature + keyEncipherment
      {{0x03, 0x02, 0x01, 0x06}, 32 | 64},     // keyCertSign + cRLSign
      {{0x03, 0x03, 0x07, 0x00, 0x80}, 256},   // decipherOnly
      {{0x03, 0x01, 0x00}, 0},                 // present, no bit set
  };
  for (const Caso& c : casos) {
    Opcoes o;
    o.extensoes = {{"2.5.29.15", c.ext, true}};
    const CertTeste t = emitir(o);
    ASSERT_TRUE(t.cert);
    EXPECT_EQ(t.cert->UsoChave(), c.esperado);
  }
  // Absent reads as 0, the same as present with no bit set, so UsoChave alone cannot tell these
  // two apart.
  EXPECT_EQ(emitir({}).cert->UsoChave(), 0u) << "extension absent";
}

TEST(CertificadoX509, ExtensaoIlegivelOuRepetidaTornaOCertificadoInvalido) {
  // Reading such an extension as absent would lift the restriction it carries.
  const std::vector<std::vector<ExtensaoBruta>> casos = {
      {{"2.5.29.15", {0x04, 0x00}, true}},                                           // not a BIT STRING
      {{"2.5.29.15", {0x03, 0x02, 0x07, 0x80}}, {"2.5.29.15", {0x03, 0x02, 0x05, 0x20}}},  // twice
      {{"2.5.29.19", {0x02, 0x01, 0x01}, true}},                                     // not a SEQUENCE
  };
  for (const auto& exts : casos) {
    Opcoes o;
    o.extensoes = exts;
    // The whole certificate is refused; the restriction is not dropped.
    EXPECT_FALSE(CertificadoX509::Analisar(emitir(o).der));
  }
}

TEST(CertificadoX509, CAEValidade) {
  // An absent basic-constraints extension (nullopt) must read as not a CA.
  for (std::optional<bool> ca : {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
    Opcoes o;
    o.ca = ca;
    EXPECT_EQ(emitir(o).cert->EhCA(), ca.value_or(false));
  }
  struct Caso {
    std::int64_t nb, na;
  };
  // UTCTime, leap day, GeneralizedTime (2050 on) and the last representable second.
  for (const Caso& c : {Caso{-631152000, 1804291199}, Caso{1709208000, 2840140800}, Caso{1, 253402300799}}) {
    Opcoes o;
    o.naoAntes = c.nb;
    o.naoDepois = c.na;
    const CertTeste t = emitir(o);
    EXPECT_EQ(t.cert->NaoAntes(), c.nb);
    EXPECT_EQ(t.cert->NaoDepois(), c.na);
  }
}

TEST(CertificadoX509, NomesComunsEOrganizacoesDoEmissor) {
  Opcoes o;
  // With several CN values, CnSujeito keeps the last one. OEmissor lists every O of the issuer in
  // certificate order.
  o.sujeito = {{"CN", "Primeiro"}, {"O", "x"}, {"CN", "Último"}};
  o.emissor = {{"O", "AC Um"}, {"CN", "Emissora"}, {"O", "ICP-Brasil"}};
  const CertTeste t = emitir(o);
  EXPECT_EQ(t.cert->CnSujeito(), "Último");
  EXPECT_EQ(t.cert->CnEmissor(), "Emissora");
  EXPECT_EQ(t.cert->OEmissor(), (std::vector<std::string>{"AC Um", "ICP-Brasil"}));

  // With default options, the issuer here also has no CN and exactly one O, as the three checks
  // require.
  const CertTeste semCN = comSujeito({{"O", "Só organização"}});
  EXPECT_EQ(semCN.cert->CnSujeito(), "");
  EXPECT_EQ(semCN.cert->CnEmissor(), "");
  EXPECT_TRUE(semCN.cert->OEmissor().size() == 1);
}

struct CasoDN {
  const char* nome;
  std::vector<Atributo> sujeito;
  std::string esperado;
};

class TextoDN : public ::testing::TestWithParam<CasoDN> {};

// The certificate's cached DN and textoDN on OpenSSL's name object must give the same text.
TEST_P(TextoDN, FormaTextual) {
  const CertTeste t = comSujeito(GetParam().sujeito);
  ASSERT_TRUE(t.cert);
  EXPECT_EQ(t.cert->DnSujeito(), GetParam().esperado);
  EXPECT_EQ(textoDN(X509_get_subject_name(t.cert->ObjetoX509())), GetParam().esperado);
}

// The named types print in a fixed order: SERIALNUMBER, CN, OU, O, POSTALCODE, STREET, L, ST, C.
// Repeats join with '+' in certificate order, but CN and SERIALNUMBER keep only their last value.
// Other types follow in reverse order as '#' plus the hex of their DER encoding. Special
// characters, edge spaces and a leading '#' are escaped. An empty subject gives "".
INSTANTIATE_TEST_SUITE_P(
    Casos, TextoDN,
    ::testing::Values(
        CasoDN{"OrdemFixaEOusJuntos",
               {{"C", "BR"}, {"O", "ICP-Brasil"}, {"OU", "first"}, {"OU", "second"}, {"CN", "FULANO DE TAL"}},
               "CN=FULANO DE TAL,OU=first+OU=second,O=ICP-Brasil,C=BR"},
        CasoDN{"VirgulaEscapada", {{"CN", "Silva, João"}}, "CN=Silva\\, João"},
        CasoDN{"TodosOsNoveTiposEmbaralhados",
               {{"C", "BR"}, {"ST", "SP"}, {"SERIALNUMBER", "123"}, {"L", "Campinas"}, {"O", "Org"},
                {"STREET", "Rua A"}, {"CN", "Nome"}, {"POSTALCODE", "13000"}, {"OU", "Setor"}},
               "SERIALNUMBER=123,CN=Nome,OU=Setor,O=Org,POSTALCODE=13000,STREET=Rua A,L=Campinas,ST=SP,C=BR"},
        CasoDN{"CNESerialUmaVezComOUltimoValor",
               {{"CN", "a"}, {"SERIALNUMBER", "1"}, {"CN", "b"}, {"SERIALNUMBER", "2"}},
               "SERIALNUMBER=2,CN=b"},
        CasoDN{"MultiplosValoresNaOrdemDoCertificado",
               {{"O", "O1"}, {"L", "L1"}, {"O", "O2"}, {"L", "L2"}},
               "O=O1+O=O2,L=L1+L=L2"},
        CasoDN{"RdnMultivaloradoEAchatado", {{"O", "x"}, {"OU", "y", Codificacao::UTF8, true}}, "OU=y,O=x"},
        CasoDN{"CaracteresEspeciais", {{"O", "a+b;c\"d<e>f\\g"}}, "O=a\\+b\\;c\\\"d\\<e\\>f\\\\g"},
        CasoDN{"EspacoNasPontasECerquilhaInicial", {{"O", " #a # "}}, "O=\\ #a #\\ "},
        CasoDN{"CerquilhaSoNoInicio", {{"O", "#a#"}}, "O=\\#a#"},
        CasoDN{"UmEspacoSo", {{"O", " "}}, "O=\\ "},
        CasoDN{"OutrosTiposNaOrdemInversaEmHex",
               {{"1.2.3.4", "abc"}, {"CN", "x"}, {"1.2.3.5", "a@b"}},
               "CN=x,1.2.3.5=#0c03614062,1.2.3.4=#1303616263"},
        CasoDN{"OutroTipoSemEscape", {{"1.2.3.4", "a,b"}}, "1.2.3.4=#1303612c62"},
        CasoDN{"OutroTipoComAsteriscoViraUTF8", {{"1.2.3.4", "a*"}}, "1.2.3.4=#0c02612a"},
        CasoDN{"OutroTipoImprimivelCompleto", {{"1.2.3.4", "Az09 '()+,-./:=?"}},
               "1.2.3.4=#1310417a303920272829" "2b2c2d2e2f3a3d3f"},
        CasoDN{"OutroTipoBMPRecodificado", {{"1.2.3.4", "é", Codificacao::BMP}}, "1.2.3.4=#0c02c3a9"},
        CasoDN{"EmailEUmTipoQualquer", {{"emailAddress", "a@b.c", Codificacao::IA5}},
               "1.2.840.113549.1.9.1=#0c056140622e63"},
        CasoDN{"CodificacoesDeTextoConvertidas",
               {{"CN", "João", Codificacao::BMP}, {"O", "Jo\xe3o", Codificacao::T61}, {"C", "BR", Codificacao::Printable}},
               "CN=João,O=João,C=BR"},
        // T61String: valid UTF-8 with an accent is read as UTF-8, anything else as Latin-1.
        CasoDN{"T61ComUTF8", {{"CN", "José", Codificacao::T61}, {"O", "Ação Ltda", Codificacao::T61}},
               "CN=José,O=Ação Ltda"},
        CasoDN{"T61ComBytesQueNaoSaoUTF8", {{"CN", "Jos\xe9 \xc3", Codificacao::T61}}, "CN=José Ã"},
        CasoDN{"T61SoASCII", {{"CN", "Jose", Codificacao::T61}}, "CN=Jose"},
        CasoDN{"T61UTF8NumTipoSemNomeCurto", {{"1.2.3.4", "é", Codificacao::T61}}, "1.2.3.4=#0c02c3a9"},
        CasoDN{"NomeVazio", {}, ""}),
    NomeDoCaso());

}  // namespace
}  // namespace kov::teste
