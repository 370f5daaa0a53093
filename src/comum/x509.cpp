#include "comum/x509.h"

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string_view>

#include "comum/certificado_der.h"
#include "comum/openssl.h"
#include "comum/resumo.h"
#include "comum/utf8.h"

namespace kov {

// The certificate as OpenSSL's own template reads it, field for field (so the same bytes
// are accepted and refused), except that the SubjectPublicKeyInfo stays an algorithm and
// a BIT STRING: OpenSSL 3 would set up its provider decoders for every key it parses,
// which costs more than all the rest of a certificate.
struct ChavePublicaLeve {
  X509_ALGOR* algoritmo;
  ASN1_BIT_STRING* chave;
};
struct TbsLeve {
  ASN1_INTEGER* versao;
  ASN1_INTEGER* serie;
  X509_ALGOR* assinatura;
  X509_NAME* emissor;
  X509_VAL* validade;
  X509_NAME* sujeito;
  ChavePublicaLeve* chave;
  ASN1_BIT_STRING* idEmissor;
  ASN1_BIT_STRING* idSujeito;
  STACK_OF(X509_EXTENSION) * extensoes;
};
struct CertificadoLeve {
  TbsLeve* tbs;
  X509_ALGOR* algoritmo;
  ASN1_BIT_STRING* assinatura;
};

namespace {

ASN1_SEQUENCE(KovChavePublicaLeve) = {
    ASN1_SIMPLE(ChavePublicaLeve, algoritmo, X509_ALGOR),
    ASN1_SIMPLE(ChavePublicaLeve, chave, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END_name(ChavePublicaLeve, KovChavePublicaLeve)

ASN1_SEQUENCE(KovTbsLeve) = {
    ASN1_EXP_OPT(TbsLeve, versao, ASN1_INTEGER, 0),
    ASN1_SIMPLE(TbsLeve, serie, ASN1_INTEGER),
    ASN1_SIMPLE(TbsLeve, assinatura, X509_ALGOR),
    ASN1_SIMPLE(TbsLeve, emissor, X509_NAME),
    ASN1_SIMPLE(TbsLeve, validade, X509_VAL),
    ASN1_SIMPLE(TbsLeve, sujeito, X509_NAME),
    ASN1_SIMPLE(TbsLeve, chave, KovChavePublicaLeve),
    ASN1_IMP_OPT(TbsLeve, idEmissor, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(TbsLeve, idSujeito, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(TbsLeve, extensoes, X509_EXTENSION, 3),
} static_ASN1_SEQUENCE_END_name(TbsLeve, KovTbsLeve)

ASN1_SEQUENCE(KovCertificadoLeve) = {
    ASN1_SIMPLE(CertificadoLeve, tbs, KovTbsLeve),
    ASN1_SIMPLE(CertificadoLeve, algoritmo, X509_ALGOR),
    ASN1_SIMPLE(CertificadoLeve, assinatura, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END_name(CertificadoLeve, KovCertificadoLeve)

void liberarLeve(CertificadoLeve* c) {
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(c), ASN1_ITEM_rptr(KovCertificadoLeve));
}

// An rsaEncryption key in the plain form every RSA decoder takes (parameters NULL or
// absent, no unused bits, RSAPublicKey of two positive minimal INTEGERs and nothing
// after them, a modulus of common size). Anything else is left to OpenSSL's decoder.
bool rsaBemFormada(const ChavePublicaLeve* k, BytesVista& modulo, BytesVista& expoente) {
  if (k == nullptr || OBJ_obj2nid(k->algoritmo->algorithm) != NID_rsaEncryption) return false;
  int tipoParametro = V_ASN1_UNDEF;
  const void* parametro = nullptr;
  X509_ALGOR_get0(nullptr, &tipoParametro, &parametro, k->algoritmo);
  if (tipoParametro != V_ASN1_UNDEF && tipoParametro != V_ASN1_NULL) return false;
  if ((k->chave->flags & 0x07) != 0) return false;
  return der::chavePublicaRsa(BytesVista(ASN1_STRING_get0_data(k->chave), static_cast<std::size_t>(ASN1_STRING_length(k->chave))),
                              modulo, expoente);
}

// Extensions OpenSSL decodes when it first looks at a certificate's extensions; one it
// cannot decode (or finds twice) marks the certificate invalid, and an invalid
// certificate gets no issuer in a chain.
constexpr int kExtensoesVistasNaCadeia[] = {
    NID_basic_constraints,  NID_key_usage,       NID_ext_key_usage,   NID_netscape_cert_type,
    NID_subject_key_identifier, NID_authority_key_identifier, NID_subject_alt_name, NID_name_constraints,
    NID_crl_distribution_points, NID_sbgp_ipAddrBlock, NID_sbgp_autonomousSysNum, NID_proxyCertInfo,
};

void liberarExtensao(int nid, void* v) {
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(nid);
  if (m == nullptr || v == nullptr) return;
  if (m->it != nullptr) {
    ASN1_item_free(static_cast<ASN1_VALUE*>(v), ASN1_ITEM_ptr(m->it));
  } else if (m->ext_free != nullptr) {
    m->ext_free(v);
  }
}

std::string derDe(const ASN1_VALUE* v, const ASN1_ITEM* it) {
  unsigned char* der = nullptr;
  const int n = ASN1_item_i2d(v, &der, it);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return s;
}

// Whether OpenSSL finds the extensions it decodes first all readable, each once, and the
// basicConstraints path length not negative; a proxy certificate counts as not (left to
// OpenSSL). keyUsage and basicConstraints (`restricoes`) were read already: a certificate
// where either is unreadable or repeated is refused before this.
bool extensoesLegiveisNaCadeia(const TbsLeve& t, const BASIC_CONSTRAINTS* restricoes) {
  for (int nid : kExtensoesVistasNaCadeia) {
    if (nid == NID_key_usage || nid == NID_basic_constraints) continue;
    int critica = 0;
    void* v = X509V3_get_d2i(t.extensoes, nid, &critica, nullptr);
    liberarExtensao(nid, v);
    if (v == nullptr && critica != -1) return false;
    if (v != nullptr && nid == NID_proxyCertInfo) return false;
  }
  return restricoes == nullptr || restricoes->pathlen == nullptr ||
         ASN1_STRING_type(restricoes->pathlen) != V_ASN1_NEG_INTEGER;
}

// See CertificadoX509::chaveDoEmissor: the issuer name's DER, the outer signature
// algorithm's DER, each authority key identifier's value, told apart by a NUL.
std::string chaveDeEmissao(bool autoemitido, bool extensoesLegiveis, bool limiteDeCaminho, std::string_view emissor,
                           std::string_view algoritmo, const std::vector<std::string_view>& akis) {
  if (autoemitido || !extensoesLegiveis) return {};
  // A pathLenConstraint (OpenSSL's checks of it depend on more than the extension): left
  // to OpenSSL.
  if (limiteDeCaminho) return {};
  std::string chave(emissor);
  chave += '\0';
  chave += algoritmo;
  for (std::string_view a : akis) {
    chave += '\0';
    chave += a;
  }
  return chave;
}

bool segundosDe(const ASN1_TIME* t, std::int64_t* saida) {
  if (t == nullptr) return false;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return false;
  const std::int64_t dias = der::diasDesdeEpoca(static_cast<std::int64_t>(tm.tm_year) + 1900,
                                           static_cast<unsigned>(tm.tm_mon + 1),
                                           static_cast<unsigned>(tm.tm_mday));
  *saida = dias * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return true;
}

// An extension that occurs more than once or cannot be decoded makes the certificate
// unusable: reading it as "absent" would lift the restriction it carries. The decoded
// value goes to `saida` (nullptr when absent).
template <class T>
bool extensaoLegivel(const STACK_OF(X509_EXTENSION) * exts, int nid, T** saida) {
  *saida = nullptr;
  const int pos = X509v3_get_ext_by_NID(exts, nid, -1);
  if (pos < 0) return true;
  if (X509v3_get_ext_by_NID(exts, nid, pos) >= 0) return false;
  int critica = 0;
  *saida = static_cast<T*>(X509V3_get_d2i(exts, nid, &critica, nullptr));
  return *saida != nullptr;
}

// The value of a name attribute as UTF-8 text; bytes as they stand when the string type
// has no text form.
std::string textoDoValor(const ASN1_STRING* v) {
  if (v == nullptr) return {};
  const std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                               static_cast<std::size_t>(ASN1_STRING_length(v)));
  switch (ASN1_STRING_type(v)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_T61STRING:
      // Plain ASCII, as most names are, is its own UTF-8 in every one of these types.
      if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(bytes);
      }
      break;
    default:
      break;
  }
  if (ASN1_STRING_type(v) == V_ASN1_T61STRING) {
    // Issuers put UTF-8 into T61String as often as Latin-1. Latin-1 text that also reads
    // as valid multi-byte UTF-8 needs two accented characters in a row of a rare shape
    // ("Ã©"), so valid UTF-8 with an accent is taken as UTF-8.
    if (utf8::valido(bytes)) return std::string(bytes);  // not plain ASCII (above): it has an accent
  }
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, v);
  if (n >= 0) {
    std::string s(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return s;
  }
  return std::string(bytes);
}

bool convertivelEmTexto(int tipo) {
  switch (tipo) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

void anexarTamanhoDER(std::size_t n, std::string& saida) {
  if (n < 0x80) {
    saida.push_back(static_cast<char>(n));
    return;
  }
  std::array<unsigned char, sizeof(std::size_t)> b{};
  int k = 0;
  while (n > 0) {
    b[static_cast<std::size_t>(k++)] = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  saida.push_back(static_cast<char>(0x80 | k));
  while (k > 0) saida.push_back(static_cast<char>(b[static_cast<std::size_t>(--k)]));
}

bool permitidoEmPrintable(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
}

// DER of a value of an attribute type without a short name: its text re-encoded as a
// PrintableString when every character allows it, otherwise as a UTF8String. A value that
// is not a text at all keeps its own encoding.
std::string derDoValor(const AtributoDeNome& a) {
  std::string der;
  if (convertivelEmTexto(a.tipo)) {
    const bool imprimivel = std::all_of(a.texto.begin(), a.texto.end(),
                                        [](char c) { return permitidoEmPrintable(static_cast<unsigned char>(c)); });
    der.push_back(static_cast<char>(imprimivel ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING));
    anexarTamanhoDER(a.texto.size(), der);
    der += a.texto;
    return der;
  }
  if (a.tipo == V_ASN1_SEQUENCE || a.tipo == V_ASN1_SET || a.tipo == V_ASN1_OTHER || a.tipo < 0 || a.tipo > 30) {
    // These keep their whole encoding (tag and length included) in the data.
    return a.valor;
  }
  der.push_back(static_cast<char>(a.tipo));
  anexarTamanhoDER(a.valor.size(), der);
  der += a.valor;
  return der;
}

std::string escaparValor(std::string_view v) {
  std::string s;
  s.reserve(v.size() + 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    bool escapar = false;
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        escapar = true;
        break;
      case ' ':
        escapar = i == 0 || i + 1 == v.size();
        break;
      case '#':
        escapar = i == 0;
        break;
      default:
        break;
    }
    if (escapar) s.push_back('\\');
    s.push_back(c);
  }
  return s;
}

// Position of an attribute type in the written order, or -1 for "other".
int posicaoDoTipo(int nid) {
  switch (nid) {
    case NID_serialNumber: return 0;
    case NID_commonName: return 1;
    case NID_organizationalUnitName: return 2;
    case NID_organizationName: return 3;
    case NID_postalCode: return 4;
    case NID_streetAddress: return 5;
    case NID_localityName: return 6;
    case NID_stateOrProvinceName: return 7;
    case NID_countryName: return 8;
    default: return -1;
  }
}

constexpr std::array<const char*, 9> kNomesCurtos = {"SERIALNUMBER", "CN", "OU", "O", "POSTALCODE",
                                                      "STREET", "L", "ST", "C"};

std::string oidPontuado(const ASN1_OBJECT* o) {
  char buf[256];
  const int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  if (n <= 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string grande(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(grande.data(), n + 1, o, 1);
  grande.resize(static_cast<std::size_t>(n));
  return grande;
}

// Position of an attribute type, from its OID's content octets (2.5.4.x).
int posicaoDoOid(BytesVista oid) {
  if (oid.size() != 3 || oid[0] != 0x55 || oid[1] != 0x04) return -1;
  switch (oid[2]) {
    case 5: return 0;
    case 3: return 1;
    case 11: return 2;
    case 10: return 3;
    case 17: return 4;
    case 9: return 5;
    case 7: return 6;
    case 8: return 7;
    case 6: return 8;
    default: return -1;
  }
}

// Last value of the attribute at `posicao` in `nome` (empty when none).
std::string ultimoValor(const NomeDeCertificado& nome, int posicao) {
  for (auto it = nome.atributos.rbegin(); it != nome.atributos.rend(); ++it) {
    if (it->posicao == posicao) return it->texto;
  }
  return {};
}

std::string textoDe(const NomeDeCertificado& nome) {
  std::array<std::vector<std::string_view>, 9> porTipo;
  std::vector<std::string> outros;
  for (const AtributoDeNome& a : nome.atributos) {
    if (a.posicao >= 0) {
      porTipo[static_cast<std::size_t>(a.posicao)].push_back(a.texto);
    } else {
      outros.push_back(a.oidTexto + "=#" + hex(vista(derDoValor(a))));
    }
  }
  std::string s;
  auto componente = [&s](const std::string& c) {
    if (!s.empty()) s.push_back(',');
    s += c;
  };
  for (std::size_t t = 0; t < porTipo.size(); ++t) {
    const auto& valores = porTipo[t];
    if (valores.empty()) continue;
    if (t <= 1) {
      // SERIALNUMBER and CN: one component with the last value; an empty one is left out.
      if (valores.back().empty()) continue;
      componente(std::string(kNomesCurtos[t]) + "=" + escaparValor(valores.back()));
      continue;
    }
    std::string c;
    for (std::size_t k = 0; k < valores.size(); ++k) {
      if (k > 0) c.push_back('+');
      c += kNomesCurtos[t];
      c.push_back('=');
      c += escaparValor(valores[k]);
    }
    componente(c);
  }
  for (auto it = outros.rbegin(); it != outros.rend(); ++it) componente(*it);
  return s;
}

// One attribute as the canonical form holds it: its relative name, its type's DER, its
// value converted to UTF-8 as OpenSSL converts it.
struct ParCanonico {
  int conjunto;
  std::string oid;
  std::string utf8;
};

// OpenSSL's canonical form: each relative name a SET OF its (type, value) pairs in DER
// order, every text value as a UTF8String in lower case (ASCII letters), without leading
// or trailing white space and with each inner run of it made one space.
std::string formaCanonica(const std::vector<ParCanonico>& pares) {
  std::string canonica;
  std::vector<std::string> conjunto;
  auto fecharConjunto = [&] {
    if (conjunto.empty()) return;
    std::sort(conjunto.begin(), conjunto.end(), [](const std::string& a, const std::string& b) {
      const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
      return c != 0 ? c < 0 : a.size() < b.size();
    });
    std::string corpo;
    for (const std::string& x : conjunto) corpo += x;
    canonica.push_back(0x31);
    anexarTamanhoDER(corpo.size(), canonica);
    canonica += corpo;
    conjunto.clear();
  };
  auto espaco = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  int conjuntoAtual = -1;
  for (const ParCanonico& p : pares) {
    if (p.conjunto != conjuntoAtual) {
      fecharConjunto();
      conjuntoAtual = p.conjunto;
    }
    const std::string& bruto = p.utf8;
    std::size_t ini = 0, fim = bruto.size();
    while (ini < fim && espaco(static_cast<unsigned char>(bruto[ini]))) ++ini;
    while (fim > ini && espaco(static_cast<unsigned char>(bruto[fim - 1]))) --fim;
    std::string valor;
    for (std::size_t k = ini; k < fim;) {
      const auto c = static_cast<unsigned char>(bruto[k]);
      if (c >= 0x80) {
        valor.push_back(static_cast<char>(c));
        ++k;
      } else if (espaco(c)) {
        valor.push_back(' ');
        while (k < fim && espaco(static_cast<unsigned char>(bruto[k]))) ++k;
      } else {
        valor.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        ++k;
      }
    }
    std::string par = p.oid;
    par.push_back(V_ASN1_UTF8STRING);
    anexarTamanhoDER(valor.size(), par);
    par += valor;
    std::string entrada(1, 0x30);
    anexarTamanhoDER(par.size(), entrada);
    entrada += par;
    conjunto.push_back(std::move(entrada));
  }
  fecharConjunto();
  return canonica;
}

// An OpenSSL name as the listing and the chains use it.
NomeDeCertificado nomeDe(const X509_NAME* nome) {
  NomeDeCertificado n;
  if (nome == nullptr) return n;
  std::vector<ParCanonico> pares;
  bool canonizavel = true;
  const int total = X509_NAME_entry_count(nome);
  n.atributos.reserve(static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(nome, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    AtributoDeNome a;
    a.conjunto = X509_NAME_ENTRY_set(e);
    a.posicao = posicaoDoTipo(OBJ_obj2nid(obj));
    if (a.posicao < 0) a.oidTexto = oidPontuado(obj);
    a.tipo = ASN1_STRING_type(v);
    a.valor.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<std::size_t>(ASN1_STRING_length(v)));
    a.texto = textoDoValor(v);
    n.atributos.push_back(std::move(a));
    if (!canonizavel) continue;
    switch (ASN1_STRING_type(v)) {
      case V_ASN1_UTF8STRING:
      case V_ASN1_BMPSTRING:
      case V_ASN1_UNIVERSALSTRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_T61STRING:
      case V_ASN1_IA5STRING:
      case V_ASN1_VISIBLESTRING:
        break;
      default:
        canonizavel = false;  // kept as it stands by OpenSSL: not worked out here
        continue;
    }
    unsigned char* utf8 = nullptr;
    const int nu = ASN1_STRING_to_UTF8(&utf8, v);
    unsigned char* oid = nullptr;
    const int no = nu < 0 ? 0 : i2d_ASN1_OBJECT(obj, &oid);
    if (nu >= 0 && no > 0) {
      pares.push_back({X509_NAME_ENTRY_set(e), std::string(reinterpret_cast<const char*>(oid), static_cast<std::size_t>(no)),
                       std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(nu))});
    } else {
      canonizavel = false;
    }
    OPENSSL_free(utf8);
    OPENSSL_free(oid);
  }
  if (canonizavel) n.canonica = formaCanonica(pares);
  return n;
}

// Latin-1 text as UTF-8: how OpenSSL converts the one-byte string types.
std::string latin1EmUtf8(BytesVista b) {
  std::string s;
  s.reserve(b.size());
  for (std::uint8_t c : b) utf8::codificar(c, s);
  return s;
}

// A name read without OpenSSL (values UTF8String, valid, or a one-byte string type), with
// the same text and canonical form OpenSSL's reading gives.
NomeDeCertificado nomeDe(const der::Nome& nome) {
  NomeDeCertificado n;
  std::vector<ParCanonico> pares;
  pares.reserve(nome.atributos.size());
  n.atributos.reserve(nome.atributos.size());
  for (const der::Atributo& d : nome.atributos) {
    AtributoDeNome a;
    a.conjunto = d.conjunto;
    a.posicao = posicaoDoOid(d.oid);
    if (a.posicao < 0) a.oidTexto = der::oidPontuado(d.oid);
    a.tipo = d.tipo;
    a.valor.assign(comoTexto(d.valor));
    const bool ascii = std::all_of(a.valor.begin(), a.valor.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const bool utf8Valido = d.tipo == V_ASN1_UTF8STRING || (d.tipo == V_ASN1_T61STRING && utf8::valido(a.valor));
    // As textoDoValor: plain ASCII as it stands; UTF-8 (and a T61String that reads as
    // UTF-8) as it stands; the one-byte types as Latin-1.
    a.texto = ascii || utf8Valido ? a.valor : latin1EmUtf8(d.valor);
    std::string oid(1, V_ASN1_OBJECT);
    anexarTamanhoDER(d.oid.size(), oid);
    oid.append(comoTexto(d.oid));
    // The canonical form converts a T61String as Latin-1 even when it reads as UTF-8.
    pares.push_back({d.conjunto, std::move(oid),
                     ascii || d.tipo == V_ASN1_UTF8STRING ? a.valor : latin1EmUtf8(d.valor)});
    n.atributos.push_back(std::move(a));
  }
  n.canonica = formaCanonica(pares);
  return n;
}

std::optional<std::uint32_t> hashDe(const std::optional<std::string>& canonica) {
  if (!canonica) return std::nullopt;
  const Bytes h = sha1(vista(*canonica));
  if (h.size() < 4) return std::nullopt;
  return static_cast<std::uint32_t>(h[0]) | static_cast<std::uint32_t>(h[1]) << 8 |
         static_cast<std::uint32_t>(h[2]) << 16 | static_cast<std::uint32_t>(h[3]) << 24;
}

// Whether OpenSSL pairs the signature algorithm `oid` (content octets) with an RSA or
// RSA-PSS key: yes for RSA with MD5, SHA-1, SHA-2 and PSS; no for ECDSA with SHA-1 or
// SHA-2 and for EdDSA; nullopt for any other (then only OpenSSL can say).
std::optional<bool> assinaturaRsaPorOid(BytesVista oid) {
  static constexpr std::string_view kRsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01", 8);          // 1.2.840.113549.1.1
  static constexpr std::string_view kEcdsa("\x2a\x86\x48\xce\x3d\x04", 6);                // 1.2.840.10045.4
  const std::string_view o = comoTexto(oid);
  if (o.size() == kRsa.size() + 1 && o.starts_with(kRsa)) {
    switch (o.back()) {
      case 4:
      case 5:
      case 10:
      case 11:
      case 12:
      case 13:
      case 14:
        return true;
      default:
        return std::nullopt;
    }
  }
  if (o == std::string_view("\x2a\x86\x48\xce\x3d\x04\x01", 7)) return false;  // ecdsa-with-SHA1
  if (o.size() == kEcdsa.size() + 2 && o.starts_with(kEcdsa) && o[6] == 3 && o[7] >= 1 && o[7] <= 4) return false;
  if (o == std::string_view("\x2b\x65\x70", 3) || o == std::string_view("\x2b\x65\x71", 3)) return false;  // Ed25519, Ed448
  return std::nullopt;
}

}  // namespace

std::string textoDN(const X509_NAME* nome) { return textoDe(nomeDe(nome)); }

Resultado<CertX509> CertificadoX509::analisar(BytesVista der) { return analisar(der, true); }

Resultado<CertX509> CertificadoX509::analisarComOpenssl(BytesVista der) { return analisar(der, false); }

Resultado<CertX509> CertificadoX509::analisar(BytesVista der, bool semOpenssl) {
  if (der.empty()) return falha("certificado vazio");
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return falha("certificado grande demais");
  auto cert = std::shared_ptr<CertificadoX509>(new CertificadoX509());
  cert->der_.assign(der.begin(), der.end());
  cert->semOpenssl_ = semOpenssl && cert->lerSemOpenssl();
  if (!cert->semOpenssl_) {
    if (auto r = cert->lerComOpenssl(); !r) return std::unexpected(r.error());
  }
  cert->sha1_ = sha1(cert->der_);
  return CertX509(std::move(cert));
}

bool CertificadoX509::lerSemOpenssl() {
  const std::optional<der::Certificado> c = der::ler(der_);
  if (!c) return false;
  const std::optional<bool> assinaturaRsa = assinaturaRsaPorOid(c->oidAssinaturaTbs);
  if (!assinaturaRsa) return false;
  sujeito_ = nomeDe(c->sujeito);
  emissor_ = nomeDe(c->emissor);
  naoAntes_ = c->naoAntes;
  naoDepois_ = c->naoDepois;
  uso_ = c->uso;
  usoPresente_ = c->usoPresente;
  ca_ = c->ca;
  limiteDeCaminho_ = c->limiteDeCaminho;
  moduloRsa_ = c->modulo;
  expoenteRsa_ = c->expoente;
  // Every extension OpenSSL decodes for a chain was read here, each once.
  extensoesLegiveis_ = true;
  if (c->akiChave) akiChave_ = std::string(comoTexto(*c->akiChave));
  if (c->skiChave) skiChave_ = std::string(comoTexto(*c->skiChave));
  assinaturaRsa_ = *assinaturaRsa;
  std::vector<std::string_view> akis;
  if (c->akiValor) akis.push_back(comoTexto(*c->akiValor));
  chaveEmissor_ = chaveDeEmissao(sujeito_.canonica == emissor_.canonica, extensoesLegiveis_, limiteDeCaminho_,
                                 comoTexto(c->emissor.der), comoTexto(c->algoritmoAssinatura), akis);
  return true;
}

Resultado<void> CertificadoX509::lerComOpenssl() {
  const unsigned char* p = der_.data();
  auto* leve = reinterpret_cast<CertificadoLeve*>(
      ASN1_item_d2i(nullptr, &p, static_cast<long>(der_.size()), ASN1_ITEM_rptr(KovCertificadoLeve)));
  if (leve == nullptr) return falha("certificado X.509 ilegível");
  std::call_once(leveFeito_, [this, leve] { leve_ = leve; });
  if (p != der_.data() + der_.size()) return falha("bytes a mais depois do certificado");
  const TbsLeve& t = *leve->tbs;
  if (!segundosDe(t.validade->notBefore, &naoAntes_) || !segundosDe(t.validade->notAfter, &naoDepois_)) {
    return falha("validade do certificado ilegível");
  }
  ASN1_BIT_STRING* uso = nullptr;
  BASIC_CONSTRAINTS* restricoes = nullptr;
  const bool legiveis = extensaoLegivel(t.extensoes, NID_key_usage, &uso) &&
                        extensaoLegivel(t.extensoes, NID_basic_constraints, &restricoes);
  ssl::BitsPtr donoUso(uso);
  ssl::RestricoesBasicasPtr donoRestricoes(restricoes);
  if (!legiveis) return falha("extensão do certificado ilegível");
  // Bit i of the KeyUsage BIT STRING (digitalSignature is bit 0) becomes the value 1 << i.
  for (int i = 0; uso != nullptr && i < 9; ++i) {
    if (ASN1_BIT_STRING_get_bit(uso, i)) uso_ |= 1u << i;
  }
  ca_ = restricoes != nullptr && restricoes->ca != 0;
  limiteDeCaminho_ = restricoes != nullptr && restricoes->pathlen != nullptr;
  if (!rsaBemFormada(t.chave, moduloRsa_, expoenteRsa_)) moduloRsa_ = expoenteRsa_ = {};
  extensoesLegiveis_ = extensoesLegiveisNaCadeia(t, restricoes);
  usoPresente_ = uso != nullptr;
  sujeito_ = nomeDe(t.sujeito);
  emissor_ = nomeDe(t.emissor);
  if (extensoesLegiveis_) {
    // Read once here for emitidoPor (readable: extensoesLegiveisNaCadeia decoded them).
    int critica = 0;
    std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> akid(
        static_cast<AUTHORITY_KEYID*>(X509V3_get_d2i(t.extensoes, NID_authority_key_identifier, &critica, nullptr)),
        AUTHORITY_KEYID_free);
    if (akid) {
      akiComEmissor_ = akid->serial != nullptr || akid->issuer != nullptr;
      if (akid->keyid != nullptr) {
        akiChave_ = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(akid->keyid)),
                                static_cast<std::size_t>(ASN1_STRING_length(akid->keyid)));
      }
    }
    ssl::OctetosPtr skid(
        static_cast<ASN1_OCTET_STRING*>(X509V3_get_d2i(t.extensoes, NID_subject_key_identifier, &critica, nullptr)));
    if (skid) {
      skiChave_ = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(skid.get())),
                              static_cast<std::size_t>(ASN1_STRING_length(skid.get())));
    }
  }
  int chave = NID_undef;
  assinaturaRsa_ = OBJ_find_sigid_algs(OBJ_obj2nid(t.assinatura->algorithm), nullptr, &chave) != 0 &&
                   (chave == NID_rsaEncryption || chave == NID_rsassaPss);
  // Views of the values inside `leve`, which this certificate keeps.
  std::vector<std::string_view> akis;
  for (int i = -1; (i = X509v3_get_ext_by_NID(t.extensoes, NID_authority_key_identifier, i)) >= 0;) {
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509v3_get_ext(t.extensoes, i));
    akis.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<std::size_t>(ASN1_STRING_length(v)));
  }
  chaveEmissor_ = chaveDeEmissao(X509_NAME_cmp(t.sujeito, t.emissor) == 0, extensoesLegiveis_, limiteDeCaminho_,
                                 derDe(reinterpret_cast<const ASN1_VALUE*>(t.emissor), ASN1_ITEM_rptr(X509_NAME)),
                                 derDe(reinterpret_cast<const ASN1_VALUE*>(leve->algoritmo), ASN1_ITEM_rptr(X509_ALGOR)),
                                 akis);
  return {};
}

const CertificadoLeve* CertificadoX509::leve() const {
  // A certificate read without OpenSSL reads the same with it (that is when it is read so).
  std::call_once(leveFeito_, [this] {
    const unsigned char* p = der_.data();
    leve_ = reinterpret_cast<CertificadoLeve*>(
        ASN1_item_d2i(nullptr, &p, static_cast<long>(der_.size()), ASN1_ITEM_rptr(KovCertificadoLeve)));
  });
  return leve_;
}

CertificadoX509::~CertificadoX509() {
  X509_free(x509_);
  if (leve_ != nullptr) liberarLeve(leve_);
}

X509* CertificadoX509::x509() const {
  std::call_once(feito_, [this] {
    const unsigned char* p = der_.data();
    x509_ = d2i_X509(nullptr, &p, static_cast<long>(der_.size()));
  });
  return x509_;
}

TipoChave CertificadoX509::tipoChave() const {
  if (!moduloRsa_.empty()) return TipoChave::RSA;
  EVP_PKEY* k = chavePublica();
  if (k == nullptr) return TipoChave::Nenhuma;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return TipoChave::RSA;
    case EVP_PKEY_EC: return TipoChave::EC;
    case EVP_PKEY_ED25519: return TipoChave::Ed25519;
    case EVP_PKEY_DSA: return TipoChave::DSA;
    default: return TipoChave::Outra;
  }
}

EVP_PKEY* CertificadoX509::chavePublica() const {
  X509* x = x509();
  return x != nullptr ? X509_get0_pubkey(x) : nullptr;
}

const X509_NAME* CertificadoX509::nomeSujeito() const {
  const CertificadoLeve* l = leve();
  return l != nullptr ? l->tbs->sujeito : nullptr;
}

const X509_NAME* CertificadoX509::nomeEmissor() const {
  const CertificadoLeve* l = leve();
  return l != nullptr ? l->tbs->emissor : nullptr;
}

bool CertificadoX509::emissorTemNomeDe(const CertificadoX509& c) const {
  if (emissor_.canonica && c.sujeito_.canonica) return *emissor_.canonica == *c.sujeito_.canonica;
  return X509_NAME_cmp(c.nomeSujeito(), nomeEmissor()) == 0;
}

std::optional<std::uint32_t> CertificadoX509::hashDoEmissor() const { return hashDe(emissor_.canonica); }

std::string CertificadoX509::cnSujeito() const { return ultimoValor(sujeito_, 1); }

std::string CertificadoX509::dnSujeito() const { return textoDe(sujeito_); }

std::string CertificadoX509::cnEmissor() const { return ultimoValor(emissor_, 1); }

std::vector<std::string> CertificadoX509::oEmissor() const {
  std::vector<std::string> os;
  for (const AtributoDeNome& a : emissor_.atributos) {
    if (a.posicao == 3) os.push_back(a.texto);
  }
  return os;
}

CertificadoX509::Emissao CertificadoX509::emitidoPor(const CertificadoX509& emissor) const {
  if (!emissorTemNomeDe(emissor)) return Emissao::Nao;
  if (!extensoesLegiveis_ || !emissor.extensoesLegiveis_) return Emissao::Incerta;
  // The authority key identifier against the issuer (X509_check_akid): only a key
  // identifier is judged here.
  if (akiComEmissor_) return Emissao::Incerta;
  if (akiChave_ && emissor.skiChave_ && *akiChave_ != *emissor.skiChave_) return Emissao::Nao;
  // This certificate's signature algorithm against the issuer's key: an RSA key read from
  // the bytes, and a signature algorithm of RSA.
  if (emissor.moduloRsa_.empty() || !assinaturaRsa_) return Emissao::Incerta;
  return Emissao::Sim;
}

std::optional<bool> CertificadoX509::autoassinado() const {
  if (!emissorTemNomeDe(*this)) return false;
  if (emitidoPor(*this) != Emissao::Sim) return std::nullopt;
  // Releases of OpenSSL differ on a key usage without keyCertSign: such a one is not told.
  if (usoPresente_ && (uso_ & 32u) == 0) return std::nullopt;
  return true;
}

std::optional<std::uint32_t> hashDoNome(const X509_NAME* nome) {
  if (nome == nullptr) return std::nullopt;
  return hashDe(nomeDe(nome).canonica);
}

}  // namespace kov
