// The signing actions on arbitrary request payloads, against an in-memory store that
// holds one real certificate and signs with its key. The first byte picks the action,
// the store's answer to the prompt and whether the store signs in batches; the rest is
// `dados`. "$ID" in the payload stands for the certificate's fingerprint, so inputs can
// reach the prompt and the signing steps.
//
// Nothing may crash, and the answers must keep their promises: a failure carries a code
// and no payload; a success carries a payload only after the user said yes; a refusal
// never reaches the signer.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "comum/json_leitor.h"
#include "servico/assinatura.h"
#include "servico/pergunta.h"

namespace {

using namespace kov;

void exigir(bool condicao) {
  if (!condicao) std::abort();
}

struct Fixo {
  EVP_PKEY* chave = nullptr;
  CertX509 cert;
  std::string id;

  Fixo() {
    chave = EVP_RSA_gen(1024);
    exigir(chave != nullptr);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 3650);
    X509_NAME* nome = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Fuzz, Titular"), -1, -1, 0);
    X509_set_issuer_name(x, nome);
    X509_set_pubkey(x, chave);
    exigir(X509_sign(x, chave, EVP_sha256()) > 0);
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    X509_free(x);
    exigir(n > 0);
    auto c = CertificadoX509::Analisar(BytesVista(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    exigir(c.has_value());
    cert = *c;
    id = impressao(*cert);
  }

  Bytes assinar(BytesVista d) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(chave, nullptr), EVP_PKEY_CTX_free);
    std::size_t n = 0;
    if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &n, d.data(), d.size()) != 1) {
      return {};
    }
    Bytes s(n);
    if (EVP_PKEY_sign(ctx.get(), s.data(), &n, d.data(), d.size()) != 1) return {};
    s.resize(n);
    return s;
  }
};

const Fixo& fixo() {
  static const Fixo f;
  return f;
}

class LojaFuzz : public Loja {
 public:
  bool resposta = true;
  bool lote = false;
  int perguntas = 0;
  int assinaturas = 0;
  Resultado<Bytes> Assinar(const Certificado&, BytesVista d) override {
    ++assinaturas;
    exigir(perguntas == 1 && resposta);
    exigir(d.size() == 32);
    return fixo().assinar(d);
  }
  bool Confirmar(std::uintptr_t, const std::string&, const std::string& corpo) override {
    ++perguntas;
    exigir(!corpo.empty());
    // Whatever the names hold, the prompt draws its own lines only: one site, one
    // certificate, and for one document one name and one code; no separator a dialog
    // toolkit would break at.
    exigir(corpo.find("\u2028") == std::string::npos && corpo.find("\u2029") == std::string::npos);
    auto linhas = [&](std::string_view inicio) {
      int n = 0;
      for (std::size_t p = 0; p != std::string::npos; p = corpo.find('\n', p), p = p == std::string::npos ? p : p + 1) {
        if (std::string_view(corpo).substr(p).starts_with(inicio)) ++n;
      }
      return n;
    };
    exigir(linhas("Site: ") == 1 && linhas("Certificado: ") == 1);
    exigir(linhas("Documento: ") == (lote ? 0 : 1) && linhas("Código de conferência: ") == (lote ? 0 : 1));
    return resposta;
  }
  Resultado<std::vector<Certificado>> Listar() override {
    return std::vector<Certificado>{Certificado{fixo().cert, {fixo().cert}, "Fuzz"}};
  }
};

class LojaFuzzLote : public LojaFuzz, public AssinadorEmLote {
 public:
  Resultado<std::vector<Bytes>> AssinarVarios(const Certificado& c, const std::vector<Bytes>& ds) override {
    std::vector<Bytes> r;
    for (const Bytes& d : ds) r.push_back(*Assinar(c, d));
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho == 0) return 0;
  const std::uint8_t modo = dados[0];
  std::string carga(reinterpret_cast<const char*>(dados + 1), tamanho - 1);
  for (std::size_t p = 0; (p = carga.find("$ID", p)) != std::string::npos;) {
    carga.replace(p, 3, fixo().id);
    p += fixo().id.size();
  }
  const bool lote = modo & 1;
  std::unique_ptr<LojaFuzz> loja = (modo & 4) ? std::make_unique<LojaFuzzLote>() : std::make_unique<LojaFuzz>();
  loja->resposta = (modo & 2) == 0;
  loja->lote = lote;
  const Pedido pedido{lote ? "assinar_lote" : "assinar", carga, "https://kovpdf.com.br"};
  const ResultadoAcao r = lote ? assinarLote(pedido, *loja, 0) : assinar(pedido, *loja, 0);
  if (r.OK) {
    exigir(r.Dados.has_value() && r.Mensagem.empty() && r.Codigo.empty());
    exigir(loja->perguntas == 1 && loja->resposta);
    auto v = json::ler(*r.Dados);
    exigir(v.has_value() && v->membros.size() == 2);
  } else {
    exigir(!r.Dados.has_value() && !r.Codigo.empty() && !r.Mensagem.empty());
    exigir(loja->perguntas <= 1);
    if (!loja->resposta) exigir(loja->assinaturas == 0);
  }
  return 0;
}
