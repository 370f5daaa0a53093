#include "comum/x509.h"

#include <openssl/asn1.h>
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

#include "comum/utf8.h"

namespace kov {
namespace {

struct LiberaBitString {
  void operator()(ASN1_BIT_STRING* p) const { ASN1_BIT_STRING_free(p); }
};
struct LiberaBasicConstraints {
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
};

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
// unusable: reading it as "absent" would lift the restriction it carries.
bool extensaoLegivel(const X509* x, int nid) {
  const int pos = X509_get_ext_by_NID(x, nid, -1);
  if (pos < 0) return true;
  if (X509_get_ext_by_NID(x, nid, pos) >= 0) return false;
  int critica = 0;
  void* v = X509_get_ext_d2i(x, nid, &critica, nullptr);
  if (v == nullptr) return false;
  if (nid == NID_key_usage) {
    ASN1_BIT_STRING_free(static_cast<ASN1_BIT_STRING*>(v));
  } else {
    BASIC_CONSTRAINTS_free(static_cast<BASIC_CONSTRAINTS*>(v));
  }
  return true;
}

// The value of a name attribute as UTF-8 text; bytes as they stand when the string type
// has no text form.
std::string textoDoValor(const ASN1_STRING* v) {
  if (v == nullptr) return {};
  if (ASN1_STRING_type(v) == V_ASN1_T61STRING) {
    // Issuers put UTF-8 into T61String as often as Latin-1. Latin-1 text that also reads
    // as valid multi-byte UTF-8 needs two accented characters in a row of a rare shape
    // ("Ã©"), so valid UTF-8 with an accent is taken as UTF-8.
    const std::string_view b(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                             static_cast<std::size_t>(ASN1_STRING_length(v)));
    const bool acento = std::any_of(b.begin(), b.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (acento && utf8::valido(b)) return std::string(b);
  }
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, v);
  if (n >= 0) {
    std::string s(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return s;
  }
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                     static_cast<std::size_t>(ASN1_STRING_length(v)));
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

std::string hexMinusculo(std::string_view b) {
  static constexpr char dig[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (unsigned char c : b) {
    s.push_back(dig[c >> 4]);
    s.push_back(dig[c & 15]);
  }
  return s;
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
      outros.push_back(oidPontuado(obj) + "=#" + hexMinusculo(derDoValor(v)));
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
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return falha("certificado X.509 ilegível");
  auto cert = std::shared_ptr<CertificadoX509>(new CertificadoX509());
  cert->x509_ = x;
  if (p != der.data() + der.size()) return falha("bytes a mais depois do certificado");
  std::int64_t s = 0;
  if (!segundosDe(X509_get0_notBefore(x), &s) || !segundosDe(X509_get0_notAfter(x), &s)) {
    return falha("validade do certificado ilegível");
  }
  if (!extensaoLegivel(x, NID_key_usage) || !extensaoLegivel(x, NID_basic_constraints)) {
    return falha("extensão do certificado ilegível");
  }
  cert->der_.assign(der.begin(), der.end());
  return CertX509(std::move(cert));
}

CertificadoX509::~CertificadoX509() { X509_free(x509_); }

TipoChave CertificadoX509::tipoChave() const {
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

EVP_PKEY* CertificadoX509::chavePublica() const { return X509_get0_pubkey(x509_); }

std::int64_t CertificadoX509::naoAntes() const {
  std::int64_t s = 0;
  segundosDe(X509_get0_notBefore(x509_), &s);
  return s;
}

std::int64_t CertificadoX509::naoDepois() const {
  std::int64_t s = 0;
  segundosDe(X509_get0_notAfter(x509_), &s);
  return s;
}

std::uint32_t CertificadoX509::usoChave() const {
  int critica = 0;
  std::unique_ptr<ASN1_BIT_STRING, LiberaBitString> bits(
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x509_, NID_key_usage, &critica, nullptr)));
  if (!bits) return 0;
  // Bit i of the KeyUsage BIT STRING (digitalSignature is bit 0) becomes the value 1 << i.
  std::uint32_t uso = 0;
  for (int i = 0; i < 9; ++i) {
    if (ASN1_BIT_STRING_get_bit(bits.get(), i)) uso |= 1u << i;
  }
  return uso;
}

bool CertificadoX509::ehCA() const {
  int critica = 0;
  std::unique_ptr<BASIC_CONSTRAINTS, LiberaBasicConstraints> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x509_, NID_basic_constraints, &critica, nullptr)));
  return bc && bc->ca != 0;
}

std::string CertificadoX509::cnSujeito() const { return ultimoValor(X509_get_subject_name(x509_), NID_commonName); }

std::string CertificadoX509::dnSujeito() const { return textoDN(X509_get_subject_name(x509_)); }

std::string CertificadoX509::cnEmissor() const { return ultimoValor(X509_get_issuer_name(x509_), NID_commonName); }

std::vector<std::string> CertificadoX509::oEmissor() const {
  std::vector<std::string> os;
  const X509_NAME* nome = X509_get_issuer_name(x509_);
  int pos = -1;
  while ((pos = X509_NAME_get_index_by_NID(nome, NID_organizationName, pos)) >= 0) {
    os.push_back(textoDoValor(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nome, pos))));
  }
  return os;
}

}  // namespace kov
