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

// One DER element with tag `tag` at `p`, its length in the shortest form; its content is
// [c, c + n) and `p` moves past it.
bool lerElemento(const unsigned char*& p, const unsigned char* fim, unsigned char tag, const unsigned char*& c,
                 std::size_t& n) {
  if (fim - p < 2 || *p != tag) return false;
  ++p;
  std::size_t tam = *p++;
  if (tam & 0x80) {
    const std::size_t bytes = tam & 0x7f;
    if (bytes == 0 || bytes > 3 || static_cast<std::size_t>(fim - p) < bytes || *p == 0) return false;
    tam = 0;
    for (std::size_t i = 0; i < bytes; ++i) tam = tam << 8 | *p++;
    if (tam < 0x80) return false;
  }
  if (static_cast<std::size_t>(fim - p) < tam) return false;
  c = p;
  n = tam;
  p += tam;
  return true;
}

// A positive INTEGER in its shortest form, not zero; its significant bits in `bits` and
// its magnitude (without the sign byte) in `valor`.
bool inteiroPositivo(const unsigned char* c, std::size_t n, std::size_t& bits, BytesVista& valor) {
  if (n == 0 || (c[0] & 0x80) != 0) return false;
  if (c[0] == 0) {
    if (n < 2 || (c[1] & 0x80) == 0) return false;
    ++c;
    --n;
  }
  unsigned alto = c[0];
  std::size_t b = 0;
  while (alto != 0) {
    ++b;
    alto >>= 1;
  }
  bits = (n - 1) * 8 + b;
  valor = BytesVista(c, n);
  return bits > 0;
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
  const unsigned char* p = ASN1_STRING_get0_data(k->chave);
  const unsigned char* fim = p + ASN1_STRING_length(k->chave);
  const unsigned char *seq = nullptr, *n = nullptr, *e = nullptr;
  std::size_t nSeq = 0, nN = 0, nE = 0, bitsN = 0, bitsE = 0;
  if (!lerElemento(p, fim, 0x30, seq, nSeq) || p != fim) return false;
  const unsigned char* q = seq;
  const unsigned char* fimSeq = seq + nSeq;
  if (!lerElemento(q, fimSeq, 0x02, n, nN) || !lerElemento(q, fimSeq, 0x02, e, nE) || q != fimSeq) return false;
  return inteiroPositivo(n, nN, bitsN, modulo) && inteiroPositivo(e, nE, bitsE, expoente) && bitsN >= 1024 &&
         bitsN <= 16384;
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

// See CertificadoX509::chaveDoEmissor.
std::string chaveDeEmissao(const CertificadoLeve& c, bool extensoesLegiveis, const BASIC_CONSTRAINTS* restricoes) {
  const TbsLeve& t = *c.tbs;
  if (X509_NAME_cmp(t.sujeito, t.emissor) == 0) return {};
  if (!extensoesLegiveis) return {};
  // A pathLenConstraint (OpenSSL's checks of it depend on more than the extension): left
  // to OpenSSL.
  if (restricoes != nullptr && restricoes->pathlen != nullptr) return {};
  std::string chave = derDe(reinterpret_cast<const ASN1_VALUE*>(t.emissor), ASN1_ITEM_rptr(X509_NAME));
  chave += '\0';
  chave += derDe(reinterpret_cast<const ASN1_VALUE*>(c.algoritmo), ASN1_ITEM_rptr(X509_ALGOR));
  for (int i = -1; (i = X509v3_get_ext_by_NID(t.extensoes, NID_authority_key_identifier, i)) >= 0;) {
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509v3_get_ext(t.extensoes, i));
    chave += '\0';
    chave.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<std::size_t>(ASN1_STRING_length(v)));
  }
  return chave;
}


// Days since 1970-01-01 of a proleptic Gregorian date (no time zone involved).
std::int64_t diasDesdeEpoca(std::int64_t a, unsigned m, unsigned d) {
  a -= m <= 2;
  const std::int64_t era = (a >= 0 ? a : a - 399) / 400;
  const unsigned ano = static_cast<unsigned>(a - era * 400);
  const unsigned diaDoAno = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned diaDaEra = ano * 365 + ano / 4 - ano / 100 + diaDoAno;
  return era * 146097 + static_cast<std::int64_t>(diaDaEra) - 719468;
}

bool segundosDe(const ASN1_TIME* t, std::int64_t* saida) {
  if (t == nullptr) return false;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return false;
  const std::int64_t dias = diasDesdeEpoca(static_cast<std::int64_t>(tm.tm_year) + 1900,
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

bool convertivelEmTexto(const ASN1_STRING* v) {
  switch (ASN1_STRING_type(v)) {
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
std::string derDoValor(const ASN1_STRING* v) {
  std::string der;
  if (v != nullptr && convertivelEmTexto(v)) {
    const std::string t = textoDoValor(v);
    bool imprimivel = true;
    for (unsigned char c : t) {
      if (!permitidoEmPrintable(c)) {
        imprimivel = false;
        break;
      }
    }
    der.push_back(static_cast<char>(imprimivel ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING));
    anexarTamanhoDER(t.size(), der);
    der += t;
    return der;
  }
  if (v == nullptr) return der;
  const auto* dados = reinterpret_cast<const char*>(ASN1_STRING_get0_data(v));
  const auto n = static_cast<std::size_t>(ASN1_STRING_length(v));
  const int tipo = ASN1_STRING_type(v);
  if (tipo == V_ASN1_SEQUENCE || tipo == V_ASN1_SET || tipo == V_ASN1_OTHER || tipo < 0 || tipo > 30) {
    // These keep their whole encoding (tag and length included) in the data.
    der.assign(dados, n);
    return der;
  }
  der.push_back(static_cast<char>(tipo));
  anexarTamanhoDER(n, der);
  der.append(dados, n);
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

// Last value of attribute `nid` in `nome` (empty when none).
std::string ultimoValor(const X509_NAME* nome, int nid) {
  if (nome == nullptr) return {};
  int pos = -1;
  int ultimo = -1;
  while ((pos = X509_NAME_get_index_by_NID(nome, nid, pos)) >= 0) ultimo = pos;
  if (ultimo < 0) return {};
  return textoDoValor(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nome, ultimo)));
}

}  // namespace

std::string textoDN(const X509_NAME* nome) {
  if (nome == nullptr) return {};
  std::array<std::vector<std::string>, 9> porTipo;
  std::vector<std::string> outros;
  const int n = X509_NAME_entry_count(nome);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(nome, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    const int pos = posicaoDoTipo(OBJ_obj2nid(obj));
    if (pos >= 0) {
      porTipo[static_cast<std::size_t>(pos)].push_back(textoDoValor(v));
    } else {
      outros.push_back(oidPontuado(obj) + "=#" + hex(vista(derDoValor(v))));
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

Resultado<CertX509> CertificadoX509::analisar(BytesVista der) {
  if (der.empty()) return falha("certificado vazio");
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return falha("certificado grande demais");
  const unsigned char* p = der.data();
  auto* leve = reinterpret_cast<CertificadoLeve*>(
      ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(KovCertificadoLeve)));
  if (leve == nullptr) return falha("certificado X.509 ilegível");
  auto cert = std::shared_ptr<CertificadoX509>(new CertificadoX509());
  cert->leve_ = leve;
  if (p != der.data() + der.size()) return falha("bytes a mais depois do certificado");
  const TbsLeve& t = *leve->tbs;
  if (!segundosDe(t.validade->notBefore, &cert->naoAntes_) || !segundosDe(t.validade->notAfter, &cert->naoDepois_)) {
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
    if (ASN1_BIT_STRING_get_bit(uso, i)) cert->uso_ |= 1u << i;
  }
  cert->ca_ = restricoes != nullptr && restricoes->ca != 0;
  if (!rsaBemFormada(t.chave, cert->moduloRsa_, cert->expoenteRsa_)) cert->moduloRsa_ = cert->expoenteRsa_ = {};
  cert->extensoesLegiveis_ = extensoesLegiveisNaCadeia(t, restricoes);
  cert->usoPresente_ = uso != nullptr;
  cert->chaveEmissor_ = chaveDeEmissao(*leve, cert->extensoesLegiveis_, restricoes);
  cert->der_.assign(der.begin(), der.end());
  cert->sha1_ = sha1(der);
  return CertX509(std::move(cert));
}

CertificadoX509::~CertificadoX509() {
  X509_free(x509_);
  liberarLeve(leve_);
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

const X509_NAME* CertificadoX509::nomeSujeito() const { return leve_->tbs->sujeito; }

const X509_NAME* CertificadoX509::nomeEmissor() const { return leve_->tbs->emissor; }

std::string CertificadoX509::cnSujeito() const { return ultimoValor(nomeSujeito(), NID_commonName); }

std::string CertificadoX509::dnSujeito() const { return textoDN(nomeSujeito()); }

std::string CertificadoX509::cnEmissor() const { return ultimoValor(nomeEmissor(), NID_commonName); }

CertificadoX509::Emissao CertificadoX509::emitidoPor(const CertificadoX509& emissor) const {
  const TbsLeve& t = *leve_->tbs;
  const TbsLeve& e = *emissor.leve_->tbs;
  if (X509_NAME_cmp(e.sujeito, t.emissor) != 0) return Emissao::Nao;
  if (!extensoesLegiveis_ || !emissor.extensoesLegiveis_) return Emissao::Incerta;
  // The authority key identifier against the issuer (X509_check_akid): only a key
  // identifier is judged here.
  int critica = 0;
  std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> akid(
      static_cast<AUTHORITY_KEYID*>(X509V3_get_d2i(t.extensoes, NID_authority_key_identifier, &critica, nullptr)),
      AUTHORITY_KEYID_free);
  if (akid) {
    if (akid->serial != nullptr || akid->issuer != nullptr) return Emissao::Incerta;
    if (akid->keyid != nullptr) {
      ssl::OctetosPtr skid(static_cast<ASN1_OCTET_STRING*>(
          X509V3_get_d2i(e.extensoes, NID_subject_key_identifier, &critica, nullptr)));
      if (skid && ASN1_OCTET_STRING_cmp(akid->keyid, skid.get()) != 0) return Emissao::Nao;
    }
  }
  // This certificate's signature algorithm against the issuer's key: an RSA key read from
  // the bytes, and a signature algorithm of RSA.
  if (emissor.moduloRsa_.empty()) return Emissao::Incerta;
  int chave = NID_undef;
  if (OBJ_find_sigid_algs(OBJ_obj2nid(t.assinatura->algorithm), nullptr, &chave) == 0) return Emissao::Incerta;
  if (chave != NID_rsaEncryption && chave != NID_rsassaPss) return Emissao::Incerta;
  return Emissao::Sim;
}

std::optional<bool> CertificadoX509::autoassinado() const {
  if (X509_NAME_cmp(leve_->tbs->sujeito, leve_->tbs->emissor) != 0) return false;
  if (emitidoPor(*this) != Emissao::Sim) return std::nullopt;
  // Releases of OpenSSL differ on a key usage without keyCertSign: such a one is not told.
  if (usoPresente_ && (uso_ & 32u) == 0) return std::nullopt;
  return true;
}

std::optional<std::uint32_t> hashDoNome(const X509_NAME* nome) {
  if (nome == nullptr) return std::nullopt;
  // OpenSSL's canonical form: each relative name a SET OF its (type, value) pairs in DER
  // order, every text value as a UTF8String in lower case (ASCII letters), without
  // leading or trailing white space and with each inner run of it made one space.
  auto tamanho = [](std::size_t n, std::string& o) { anexarTamanhoDER(n, o); };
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
    tamanho(corpo.size(), canonica);
    canonica += corpo;
    conjunto.clear();
  };
  int conjuntoAtual = -1;
  const int n = X509_NAME_entry_count(nome);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(nome, i);
    if (X509_NAME_ENTRY_set(e) != conjuntoAtual) {
      fecharConjunto();
      conjuntoAtual = X509_NAME_ENTRY_set(e);
    }
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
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
        return std::nullopt;  // kept as it stands by OpenSSL: not worked out here
    }
    unsigned char* utf8 = nullptr;
    const int nu = ASN1_STRING_to_UTF8(&utf8, v);
    if (nu < 0) return std::nullopt;
    const std::string bruto(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(nu));
    OPENSSL_free(utf8);
    auto espaco = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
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
    unsigned char* oid = nullptr;
    const int no = i2d_ASN1_OBJECT(X509_NAME_ENTRY_get_object(e), &oid);
    if (no <= 0) return std::nullopt;
    std::string par(reinterpret_cast<const char*>(oid), static_cast<std::size_t>(no));
    OPENSSL_free(oid);
    par.push_back(V_ASN1_UTF8STRING);
    tamanho(valor.size(), par);
    par += valor;
    std::string entrada(1, 0x30);
    tamanho(par.size(), entrada);
    entrada += par;
    conjunto.push_back(std::move(entrada));
  }
  fecharConjunto();
  const Bytes h = sha1(vista(canonica));
  if (h.size() < 4) return std::nullopt;
  return static_cast<std::uint32_t>(h[0]) | static_cast<std::uint32_t>(h[1]) << 8 |
         static_cast<std::uint32_t>(h[2]) << 16 | static_cast<std::uint32_t>(h[3]) << 24;
}

std::vector<std::string> CertificadoX509::oEmissor() const {
  std::vector<std::string> os;
  const X509_NAME* nome = nomeEmissor();
  int pos = -1;
  while ((pos = X509_NAME_get_index_by_NID(nome, NID_organizationName, pos)) >= 0) {
    os.push_back(textoDoValor(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nome, pos))));
  }
  return os;
}

}  // namespace kov
