/*
 * Builds test X.509 certificates and keys with OpenSSL. Keys are either generated or taken from a
 * cache keyed by algorithm, index and size. `emitir` fills in the version, serial, validity,
 * names, public key and extensions, signs with the issuer's key (or its own key when there is no
 * issuer) and keeps the DER. `novaCadeia` chains a root, an intermediate and a leaf.
 * `assinarDigest` and `sha256` produce RSA PKCS#1 signatures over SHA-256 so tests can compare
 * them with other output. Construction failures abort the process with a message instead of
 * returning an error.
 */
#include "apoio/fabrica_certificados.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include "comum/openssl.h"
#include "comum/utf8.h"

namespace kov::teste {
namespace {

[[noreturn]] void abortar(const char* onde) {
  std::fprintf(stderr, "fabrica_certificados: %s falhou\n", onde);
  std::abort();
}

using ssl::X509Ptr;
using ssl::NomePtr;
using ObjPtr = ssl::ObjetoPtr;
using ssl::BitsPtr;
using BcPtr = ssl::RestricoesBasicasPtr;
using ssl::OctetosPtr;
using ExtPtr = ssl::ExtensaoPtr;
using CtxPtr = ssl::ChaveCtxPtr;

Chave adotar(EVP_PKEY* k) {
  if (k == nullptr) abortar("geração de chave");
  return Chave(k, EVP_PKEY_free);
}

// Short names map to fixed NIDs. Any other string goes to OBJ_txt2obj with flag 0, which accepts
// both long names and dotted OIDs.
ObjPtr objetoDoTipo(const std::string& tipo) {
  static const std::map<std::string, int> curtos = {
      {"SERIALNUMBER", NID_serialNumber}, {"CN", NID_commonName},       {"OU", NID_organizationalUnitName},
      {"O", NID_organizationName},         {"POSTALCODE", NID_postalCode}, {"STREET", NID_streetAddress},
      {"L", NID_localityName},             {"ST", NID_stateOrProvinceName}, {"C", NID_countryName},
  };
  auto it = curtos.find(tipo);
  ASN1_OBJECT* o = it != curtos.end() ? OBJ_nid2obj(it->second) : OBJ_txt2obj(tipo.c_str(), 0);
  if (o == nullptr) abortar("tipo de atributo");
  // OBJ_nid2obj gives a static object; a copy keeps ownership uniform.
  ObjPtr copia(OBJ_dup(o));
  // Only the object made by OBJ_txt2obj is freed here; the one from OBJ_nid2obj is static and must
  // not be freed.
  if (it == curtos.end()) ASN1_OBJECT_free(o);
  return copia;
}

NomePtr montarNome(const std::vector<Atributo>& atributos) {
  NomePtr nome(X509_NAME_new());
  for (const Atributo& a : atributos) {
    ObjPtr obj = objetoDoTipo(a.tipo);
    std::string bytes = a.valor;
    int tipo = V_ASN1_UTF8STRING;
    switch (a.codificacao) {
      case Codificacao::UTF8: tipo = V_ASN1_UTF8STRING; break;
      case Codificacao::Printable: tipo = V_ASN1_PRINTABLESTRING; break;
      case Codificacao::IA5: tipo = V_ASN1_IA5STRING; break;
      case Codificacao::T61: tipo = V_ASN1_T61STRING; break;
      // Each UTF-8 code point becomes two big-endian bytes. For example, "é" (U+00E9) gives 00 E9.
      // Only the low 16 bits of each code point are kept.
      case Codificacao::BMP: {
        tipo = V_ASN1_BMPSTRING;
        bytes.clear();
        for (std::size_t i = 0; i < a.valor.size();) {
          auto [cp, n] = utf8::decodificar(a.valor, i);
          i += n;
          bytes.push_back(static_cast<char>((cp >> 8) & 0xff));
          bytes.push_back(static_cast<char>(cp & 0xff));
        }
        break;
      }
    }
    // The last argument joins this attribute to the previous RDN when `mesmoRdn` is set (-1);
    // otherwise it starts a new RDN (0). The -1 before it always appends at the end of the name.
    if (X509_NAME_add_entry_by_OBJ(nome.get(), obj.get(), tipo, reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()), -1, a.mesmoRdn ? -1 : 0) != 1) {
      abortar("atributo de nome");
    }
  }
  return nome;
}

}  // namespace

std::int64_t agora() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `bits` matters only for RSA; EC keys are always P-256.
Chave novaChave(Algoritmo a, int bits) {
  switch (a) {
    case Algoritmo::RSA: return adotar(EVP_RSA_gen(static_cast<unsigned>(bits)));
    case Algoritmo::EC: return adotar(EVP_EC_gen("P-256"));
    case Algoritmo::Ed25519: return adotar(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  abortar("algoritmo");
}

Chave chaveFixa(Algoritmo a, int indice, int bits) {
  // The same (algorithm, index, bits) key returns the cached key instead of generating a new one.
  // Bits are zeroed for non-RSA keys, so they never split the cache there.
  static std::map<std::tuple<int, int, int>, Chave> cache;
  const auto k = std::make_tuple(static_cast<int>(a), indice, a == Algoritmo::RSA ? bits : 0);
  auto it = cache.find(k);
  if (it != cache.end()) return it->second;
  Chave c = novaChave(a, bits);
  cache.emplace(k, c);
  return c;
}

namespace {

// `t` (seconds since the epoch) as a certificate time, UTCTime or GeneralizedTime as the
// year asks. Computed here, not through the C library's gmtime, which on Windows knows
// nothing before 1970.
bool definirInstante(ASN1_TIME* destino, std::int64_t t) {
  // Floor division keeps `resto` in 0..86399 for times before the epoch. For example, t=-1 gives
  // dias=-1 and resto=86399, which is 1969-12-31 23:59:59.
  std::int64_t dias = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  const std::int64_t resto = t - dias * 86400;
  // Days are counted from 0000-03-01 so the leap day falls at the end of the year. Trace for t=0:
  // dias=719468, era=4, doe=135080, yoe=369, doy=306, mp=10, dia=1, mes=1, ano=1970.
  dias += 719468;  // civil-from-days, from 0000-03-01
  const std::int64_t era = (dias >= 0 ? dias : dias - 146096) / 146097;
  const std::int64_t doe = dias - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t dia = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t mes = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t ano = yoe + era * 400 + (mes <= 2 ? 1 : 0);
  char texto[32];
  // The year is always written with four digits. ASN1_TIME_set_string_X509 then stores years
  // 1950–2049 as UTCTime and other years as GeneralizedTime.
  std::snprintf(texto, sizeof texto, "%04lld%02lld%02lld%02lld%02lld%02lldZ", static_cast<long long>(ano),
                static_cast<long long>(mes), static_cast<long long>(dia), static_cast<long long>(resto / 3600),
                static_cast<long long>(resto / 60 % 60), static_cast<long long>(resto % 60));
  return ASN1_TIME_set_string_X509(destino, texto) == 1;
}

}  // namespace

CertTeste emitir(const Opcoes& o, const CertTeste* emissor) {
  CertTeste r;
  r.chave = o.chave ? o.chave : chaveFixa(o.algoritmo);
  r.sujeito = o.sujeito;
  X509Ptr x(X509_new());
  // Version value 2 means an X.509 v3 certificate, which is needed to carry extensions.
  if (!x || X509_set_version(x.get(), 2) != 1) abortar("X509_new");
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), o.serie);
  const std::int64_t t = agora();
  // A zero option means the default: one day before now for the start, 365 days after now for the
  // end.
  const std::int64_t nb = o.naoAntes != 0 ? o.naoAntes : t - 86400;
  const std::int64_t na = o.naoDepois != 0 ? o.naoDepois : t + 365 * 86400;
  if (!definirInstante(X509_getm_notBefore(x.get()), nb) || !definirInstante(X509_getm_notAfter(x.get()), na)) {
    abortar("validade");
  }
  NomePtr sujeito = montarNome(o.sujeito);
  X509_set_subject_name(x.get(), sujeito.get());
  // The issuer name is chosen in this order: explicit names, then the issuing certificate's
  // subject, then the certificate's own subject (self-issued).
  if (!o.emissor.empty()) {
    X509_set_issuer_name(x.get(), montarNome(o.emissor).get());
  } else if (emissor != nullptr) {
    X509_set_issuer_name(x.get(), X509_get_subject_name(emissor->cert->ObjetoX509()));
  } else {
    X509_set_issuer_name(x.get(), sujeito.get());
  }
  if (X509_set_pubkey(x.get(), r.chave.get()) != 1) abortar("X509_set_pubkey");

  if (o.usoChave) {
    BitsPtr bits(ASN1_BIT_STRING_new());
    // Bit i of `usoChave` sets keyUsage bit i, with digitalSignature as bit 0. So 32|64 sets bits
    // 5 and 6, which are keyCertSign and cRLSign.
    for (int i = 0; i < 9; ++i) {
      if (*o.usoChave & (1u << i)) ASN1_BIT_STRING_set_bit(bits.get(), i, 1);
    }
    if (X509_add1_ext_i2d(x.get(), NID_key_usage, bits.get(), 1, X509V3_ADD_APPEND) != 1) abortar("keyUsage");
  }
  if (o.ca) {
    BcPtr bc(BASIC_CONSTRAINTS_new());
    // 0xFF is the DER encoding of TRUE.
    bc->ca = *o.ca ? 0xFF : 0;
    if (X509_add1_ext_i2d(x.get(), NID_basic_constraints, bc.get(), 1, X509V3_ADD_APPEND) != 1) {
      abortar("basicConstraints");
    }
  }
  for (const ExtensaoBruta& e : o.extensoes) {
    ObjPtr obj = objetoDoTipo(e.oid);
    OctetosPtr valor(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(valor.get(), e.valor.data(), static_cast<int>(e.valor.size()));
    ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), e.critica ? 1 : 0, valor.get()));
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) abortar("extensão bruta");
  }

  EVP_PKEY* assinante = emissor != nullptr ? emissor->chave.get() : r.chave.get();
  // Ed25519 signs the whole message with no separate digest, so X509_sign must be given no hash.
  const EVP_MD* md = EVP_PKEY_get_base_id(assinante) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), assinante, md) <= 0) abortar("X509_sign");

  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) abortar("i2d_X509");
  r.der.assign(der, der + n);
  OPENSSL_free(der);
  auto analisado = CertificadoX509::Analisar(r.der);
  if (analisado) r.cert = *analisado;  // tests of unreadable certificates look at `der` only
  return r;
}

Cadeia novaCadeia(Opcoes folha, const std::string& organizacaoEmissor) {
  Cadeia c;
  Opcoes raiz;
  raiz.sujeito = {{"C", "BR"}, {"O", organizacaoEmissor}, {"CN", "Raiz de Teste"}};
  raiz.ca = true;
  raiz.usoChave = 32 | 64;  // keyCertSign, cRLSign
  // Fixed cache indices 100 and 101 make every chain reuse the same root and intermediate keys.
  // Only names and serials differ between calls.
  raiz.chave = chaveFixa(Algoritmo::RSA, 100);
  raiz.serie = 1000;
  c.raiz = emitir(raiz);
  // The intermediate starts as a copy of the root, so it keeps `ca` and the certificate-signing
  // key usage.
  Opcoes inter = raiz;
  inter.sujeito = {{"C", "BR"}, {"O", organizacaoEmissor}, {"CN", "Intermediaria de Teste"}};
  inter.chave = chaveFixa(Algoritmo::RSA, 101);
  inter.serie = 1001;
  c.intermediario = emitir(inter, &c.raiz);
  c.folha = emitir(folha, &c.intermediario);
  return c;
}

Bytes assinarDigest(EVP_PKEY* chave, BytesVista digest) {
  // Only RSA keys are accepted. Any other key, or any OpenSSL failure, gives an empty result
  // instead of aborting.
  if (chave == nullptr || EVP_PKEY_get_base_id(chave) != EVP_PKEY_RSA) return {};
  CtxPtr ctx(EVP_PKEY_CTX_new(chave, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return {};
  }
  std::size_t n = 0;
  // The first call with a null buffer only reports the signature size. The second call signs and
  // may shrink `n`.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) != 1) return {};
  Bytes s(n);
  if (EVP_PKEY_sign(ctx.get(), s.data(), &n, digest.data(), digest.size()) != 1) return {};
  s.resize(n);
  return s;
}

Bytes sha256(std::string_view s) {
  // The digest size is fixed at 32 bytes, and the result of EVP_Digest is not checked.
  Bytes d(32);
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

}  // namespace kov::teste
