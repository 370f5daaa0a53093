// Certificates read from DER: the plain form without OpenSSL, any other through a light
// template of OpenSSL's, and what a chain asks of them (issuer, self-signature).
#include "comum/cripto/certificado_x509.h"

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <string_view>

#include "comum/cripto/certificado_der.h"
#include "comum/cripto/resumo.h"
#include "comum/nome_x509.h"
#include "comum/openssl.h"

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

// See CertificadoX509::ChaveDoEmissor: the issuer name's DER, the outer signature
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


Resultado<CertX509> CertificadoX509::Analisar(BytesVista der) { return analisar(der, true); }

Resultado<CertX509> CertificadoX509::AnalisarComOpenssl(BytesVista der) { return analisar(der, false); }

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

X509* CertificadoX509::ObjetoX509() const {
  std::call_once(feito_, [this] {
    const unsigned char* p = der_.data();
    x509_ = d2i_X509(nullptr, &p, static_cast<long>(der_.size()));
  });
  return x509_;
}

TipoChave CertificadoX509::TipoDaChave() const {
  if (!moduloRsa_.empty()) return TipoChave::RSA;
  EVP_PKEY* k = ChavePublica();
  if (k == nullptr) return TipoChave::Nenhuma;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return TipoChave::RSA;
    case EVP_PKEY_EC: return TipoChave::EC;
    case EVP_PKEY_ED25519: return TipoChave::Ed25519;
    case EVP_PKEY_DSA: return TipoChave::DSA;
    default: return TipoChave::Outra;
  }
}

EVP_PKEY* CertificadoX509::ChavePublica() const {
  X509* x = ObjetoX509();
  return x != nullptr ? X509_get0_pubkey(x) : nullptr;
}

const X509_NAME* CertificadoX509::NomeSujeito() const {
  const CertificadoLeve* l = leve();
  return l != nullptr ? l->tbs->sujeito : nullptr;
}

const X509_NAME* CertificadoX509::NomeEmissor() const {
  const CertificadoLeve* l = leve();
  return l != nullptr ? l->tbs->emissor : nullptr;
}

bool CertificadoX509::EmissorTemNomeDe(const CertificadoX509& c) const {
  if (emissor_.canonica && c.sujeito_.canonica) return *emissor_.canonica == *c.sujeito_.canonica;
  return X509_NAME_cmp(c.NomeSujeito(), NomeEmissor()) == 0;
}

std::optional<std::uint32_t> CertificadoX509::HashDoEmissor() const { return hashDe(emissor_.canonica); }

std::string CertificadoX509::CnSujeito() const { return ultimoValor(sujeito_, 1); }

std::string CertificadoX509::DnSujeito() const { return textoDe(sujeito_); }

std::string CertificadoX509::CnEmissor() const { return ultimoValor(emissor_, 1); }

std::vector<std::string> CertificadoX509::OEmissor() const {
  std::vector<std::string> os;
  for (const AtributoDeNome& a : emissor_.atributos) {
    if (a.posicao == 3) os.push_back(a.texto);
  }
  return os;
}

CertificadoX509::Emissao CertificadoX509::EmitidoPor(const CertificadoX509& emissor) const {
  if (!EmissorTemNomeDe(emissor)) return Emissao::Nao;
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

std::optional<bool> CertificadoX509::Autoassinado() const {
  if (!EmissorTemNomeDe(*this)) return false;
  if (EmitidoPor(*this) != Emissao::Sim) return std::nullopt;
  // Releases of OpenSSL differ on a key usage without keyCertSign: such a one is not told.
  if (usoPresente_ && (uso_ & 32u) == 0) return std::nullopt;
  return true;
}

}  // namespace kov
