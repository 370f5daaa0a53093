// X.509 names: an attribute's value as text, the text form the listing writes, and the
// canonical form (with its hash) that OpenSSL compares and files names by, from OpenSSL's
// objects or from the plain DER reader's.
#include "comum/nome_x509.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "comum/cripto/certificado_der.h"
#include "comum/cripto/resumo.h"
#include "comum/utf8.h"

namespace kov {

namespace {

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

// Latin-1 text as UTF-8: how OpenSSL converts the one-byte string types.
std::string latin1EmUtf8(BytesVista b) {
  std::string s;
  s.reserve(b.size());
  for (std::uint8_t c : b) utf8::codificar(c, s);
  return s;
}

}  // namespace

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

std::string textoDN(const X509_NAME* nome) { return textoDe(nomeDe(nome)); }

std::optional<std::uint32_t> hashDoNome(const X509_NAME* nome) {
  if (nome == nullptr) return std::nullopt;
  return hashDe(nomeDe(nome).canonica);
}

}  // namespace kov
