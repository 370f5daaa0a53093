#include "servico/assinatura.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "comum/b64.h"
#include "comum/json.h"
#include "comum/openssl.h"
#include "comum/cripto/resumo.h"
#include "servico/classificacao.h"
#include "servico/listagem.h"
#include "servico/pergunta.h"
#include "comum/cripto/potencia_modular.h"
#include "servico/rodape.h"

namespace kov {
namespace {

constexpr const char* kTitulo = "KOV Assinador";
constexpr const char* kBotaoSim = "Assinar";
constexpr const char* kBotaoNao = "Cancelar";
// Each footer ends with the platform's line on who asks for the password or PIN next.
constexpr const char* kRodapeUm = "Confira se o código é o mesmo mostrado pelo KOV PDF.\n";
constexpr const char* kRodapeLote = "Confira se os códigos são os mesmos mostrados pelo KOV PDF.\n";
constexpr std::size_t kLimiteNome = 120;
constexpr std::size_t kLimiteNomeLote = 70;
constexpr std::size_t kTamanhoDigest = 32;

std::string maiusculasAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return r;
}

Resultado<Bytes> digestDe(std::string_view textoB64) {
  auto d = b64Decodificar(textoB64);
  if (!d) return d;
  if (d->size() != kTamanhoDigest) return falha("resumo com tamanho errado");
  return d;
}

std::string titular(const Certificado& c) { return textoSeguro(c.Cert->CnSujeito(), kLimiteNome); }

template <class... A>
std::string formatar(const char* fmt, A... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return std::string(buf, n < 0 ? 0 : static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

}  // namespace

namespace {

// RSASSA-PKCS1-v1_5 verification with SHA-256 on the key's own numbers (RFC 8017, 8.2.2):
// s < n, m = s^e mod n, and m must be exactly the encoding of the digest. Our own
// arithmetic: a signature is then checked without loading libcrypto, and OpenSSL's key
// objects would set up its providers, a start-up cost of their own, for one public
// operation. Keys whose public exponent OpenSSL would refuse at this modulus size are not
// this function's (nullopt).
std::optional<bool> verificarPelosNumeros(BytesVista n, BytesVista e, BytesVista digest, BytesVista assinatura) {
  if (n.size() * 8 > 3072 && e.size() > 8) return std::nullopt;
  const std::size_t k = n.size();
  const BytesVista prefixo = prefixoDigestInfoSha256();
  const std::size_t t = prefixo.size() + kTamanhoDigest;
  if (assinatura.size() != k || k < 11 + t) return false;
  Bytes esperado(k, 0xff);
  esperado[0] = 0x00;
  esperado[1] = 0x01;
  esperado[k - t - 1] = 0x00;
  std::copy(prefixo.begin(), prefixo.end(), esperado.end() - static_cast<std::ptrdiff_t>(t));
  std::copy(digest.begin(), digest.end(), esperado.end() - static_cast<std::ptrdiff_t>(kTamanhoDigest));
  // An even modulus (no RSA key has one) goes to OpenSSL with the rest.
  if ((n.back() & 1) == 0) return std::nullopt;
  const std::optional<Bytes> m = potenciaModular(assinatura, e, n);
  return m && *m == esperado;  // none: s is not below n
}

}  // namespace

bool verificarAssinatura(const CertificadoX509& c, BytesVista digest, BytesVista assinatura) {
  if (digest.size() != kTamanhoDigest) return false;
  if (!c.ModuloRsa().empty()) {
    if (auto r = verificarPelosNumeros(c.ModuloRsa(), c.ExpoenteRsa(), digest, assinatura)) return *r;
  }
  EVP_PKEY* chave = c.ChavePublica();
  if (chave == nullptr || EVP_PKEY_get_base_id(chave) != EVP_PKEY_RSA) return false;
  if (assinatura.size() != static_cast<std::size_t>(EVP_PKEY_get_size(chave))) return false;
  ssl::ChaveCtxPtr ctx(EVP_PKEY_CTX_new(chave, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), assinatura.data(), assinatura.size(), digest.data(), digest.size()) == 1;
}

namespace {

std::string mensagemInelegivel(const CertificadoX509& c, Inelegivel motivo) {
  switch (motivo) {
    case Inelegivel::Vencido:
      return "O certificado escolhido venceu em " + dataDiaMesAno(c.NaoDepois()) + ".";
    case Inelegivel::AindaNaoVale:
      return "O certificado escolhido só vale a partir de " + dataDiaMesAno(c.NaoAntes()) + ".";
    case Inelegivel::ChaveNaoRsa:
      return "O certificado escolhido não tem chave RSA.";
    case Inelegivel::UsoSemAssinatura:
      return "O certificado escolhido não permite assinatura digital.";
    case Inelegivel::AutoridadeCertificadora:
      return "O certificado escolhido é de uma autoridade certificadora e não assina documentos.";
  }
  return "O certificado escolhido não pode assinar.";
}

}  // namespace

std::expected<Certificado, ResultadoAcao> acharCertificado(Loja& loja, std::string_view id) {
  const std::string procurado = maiusculasAscii(id);
  // Signing needs one certificate: found by its fingerprint when the store can, the whole
  // listing otherwise (and whenever that quick way has no usable answer).
  if (auto* busca = dynamic_cast<BuscadorPorImpressao*>(&loja)) {
    auto c = busca->Buscar(procurado);
    if (c && c->Cert && impressao(*c->Cert) == procurado && servePara(*c->Cert)) return std::move(*c);
  }
  auto lista = loja.Listar();
  if (!lista) {
    return std::unexpected(falhaAcao("Não foi possível ler os certificados deste computador.", "loja"));
  }
  // A certificate that is there but may not sign is answered with the same code as an
  // absent one, and with what keeps it from signing, so the person knows what to do.
  std::optional<std::string> porque;
  for (Certificado& c : *lista) {
    if (!c.Cert) continue;
    if (impressao(*c.Cert) != procurado) continue;
    if (auto motivo = impedimentoDeAssinar(*c.Cert)) {
      if (!porque) porque = mensagemInelegivel(*c.Cert, *motivo);
      continue;
    }
    return std::move(c);
  }
  if (porque) return std::unexpected(falhaAcao(*porque, "certificado"));
  return std::unexpected(falhaAcao("O certificado escolhido não está mais neste computador.", "certificado"));
}

namespace {

// Signs every digest with the store (a batch in one call when the store can, so a key
// behind a PIN asks once) and checks each signature against the certificate before
// anything is answered; on failure, the action's answer.
std::expected<std::vector<Bytes>, ResultadoAcao> assinarEVerificar(Loja& loja, const Certificado& cert,
                                                                  const std::vector<Bytes>& digests, bool lote,
                                                                  const char* naoConfere) {
  std::vector<Bytes> assinaturas;
  auto* emLote = lote ? dynamic_cast<AssinadorEmLote*>(&loja) : nullptr;
  if (emLote != nullptr) {
    auto r = emLote->AssinarVarios(cert, digests);
    if (!r) return std::unexpected(erroDeAssinatura(r.error()));
    assinaturas = std::move(*r);
  } else {
    assinaturas.reserve(digests.size());
    for (const Bytes& d : digests) {
      auto r = loja.Assinar(cert, d);
      if (!r) return std::unexpected(erroDeAssinatura(r.error()));
      assinaturas.push_back(std::move(*r));
    }
  }
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (i >= assinaturas.size() || !verificarAssinatura(*cert.Cert, digests[i], assinaturas[i])) {
      return std::unexpected(falhaAcao(naoConfere, "assinatura"));
    }
  }
  assinaturas.resize(digests.size());  // one per digest, whatever more a store gave
  return assinaturas;
}

Pergunta perguntaDeUm(const Pedido& pedido, const Certificado& cert, const std::string& documento,
                      const Bytes& digest) {
  Pergunta p;
  p.Titulo = kTitulo;
  p.Instrucao = "Assinar este documento?";
  p.Conteudo = "Documento: " + textoSeguro(documento, kLimiteNome) + "\nSite: " + descreverOrigem(pedido.Origem) +
               "\nCertificado: " + titular(cert);
  p.Destaque = "Código de conferência: " + CodigoConferencia(digest);
  p.Rodape = kRodapeUm + std::string(avisoDeSenhaNoRodape());
  p.BotaoSim = kBotaoSim;
  p.BotaoNao = kBotaoNao;
  return p;
}

struct ItemLote {
  std::string hashB64;
  std::string documento;
};

// The batch request's certificate and its first items (at most one past the limit), with
// the number of items it holds in `n`; false when it is not a batch request. Items past
// the limit are only counted: a frame of tiny items must not become a list of hundreds
// of thousands of records before it is refused.
bool lerLote(const Pedido& pedido, std::string& id, std::vector<ItemLote>& itens, std::size_t& n) {
  json::Campos campos;
  campos.texto("id", &id).lista("itens", kMaximoLote + 1,
                                [&](std::size_t total, std::vector<json::Valor>&& primeiros) -> Resultado<void> {
    // A repeated "itens" key keeps only its last list.
    n = total;
    itens.clear();
    itens.reserve(primeiros.size());
    for (const json::Valor& x : primeiros) {
      ItemLote item;
      json::Campos c;
      c.texto("hash_b64", &item.hashB64).texto("documento", &item.documento);
      if (auto r = c.aplicar(x); !r) return r;
      itens.push_back(std::move(item));
    }
    return {};
  });
  return json::decodificar(pedido.Dados, campos) && n > 0;
}

// Every item's digest, or the answer naming the first invalid one.
std::expected<std::vector<Bytes>, ResultadoAcao> digestsDoLote(const std::vector<ItemLote>& itens) {
  std::vector<Bytes> digests;
  digests.reserve(itens.size());
  for (std::size_t i = 0; i < itens.size(); ++i) {
    auto d = digestDe(itens[i].hashB64);
    if (!d) return std::unexpected(falhaAcao(formatar("O resumo do documento %zu é inválido.", i + 1), "pedido"));
    digests.push_back(std::move(*d));
  }
  return digests;
}

Pergunta perguntaDoLote(const Pedido& pedido, const Certificado& cert, const std::vector<ItemLote>& itens,
                        const std::vector<Bytes>& digests) {
  const std::size_t n = itens.size();
  std::string lista;
  const std::size_t listados = n > kLinhasListaLote ? kLinhasListaLote - 1 : n;
  for (std::size_t i = 0; i < listados; ++i) {
    lista += "  " + std::to_string(i + 1) + ". " + textoSeguro(itens[i].documento, kLimiteNomeLote) + "  [" +
             CodigoConferencia(digests[i]) + "]\n";
  }
  if (listados < n) lista += formatar("  … e mais %zu documentos\n", n - listados);
  while (!lista.empty() && lista.back() == '\n') lista.pop_back();

  Pergunta p;
  p.Titulo = kTitulo;
  p.Instrucao = formatar("Assinar estes %zu documentos?", n);
  p.Conteudo = "Site: " + descreverOrigem(pedido.Origem) + "\nCertificado: " + titular(cert) + "\n\n" + lista;
  p.Rodape = kRodapeLote + std::string(avisoDeSenhaNoRodape());
  p.BotaoSim = kBotaoSim;
  p.BotaoNao = kBotaoNao;
  return p;
}

}  // namespace

ResultadoAcao assinar(const Pedido& pedido, Loja& loja, std::uintptr_t janelaPai) {
  std::string id, hashB64, documento;
  json::Campos campos;
  campos.texto("id", &id).texto("hash_b64", &hashB64).texto("documento", &documento);
  if (!json::decodificar(pedido.Dados, campos)) return falhaAcao("Pedido de assinatura inválido.", "pedido");

  auto digest = digestDe(hashB64);
  if (!digest) return falhaAcao("O resumo do documento é inválido.", "pedido");

  auto achado = acharCertificado(loja, id);
  if (!achado) return std::move(achado.error());
  const Certificado& cert = *achado;

  if (!perguntar(loja, janelaPai, perguntaDeUm(pedido, cert, documento, *digest))) {
    return falhaAcao("A assinatura foi cancelada.", "recusado");
  }

  auto assinaturas = assinarEVerificar(loja, cert, {*digest}, false, "A assinatura gerada não confere com o certificado.");
  if (!assinaturas) return std::move(assinaturas.error());

  json::Escritor e;
  e.abrirObjeto();
  e.chave("assinatura_b64").texto(b64(assinaturas->front()));
  e.chave("certificado_b64").texto(b64(cert.Cert->Raw()));
  e.fecharObjeto();
  return sucessoEscrito(e.tirar());
}

ResultadoAcao assinarLote(const Pedido& pedido, Loja& loja, std::uintptr_t janelaPai) {
  std::string id;
  std::vector<ItemLote> itens;
  std::size_t n = 0;
  if (!lerLote(pedido, id, itens, n)) return falhaAcao("Pedido de assinatura em lote inválido.", "pedido");
  if (n > kMaximoLote) {
    return falhaAcao(formatar("O lote tem %zu documentos; o máximo é %zu.", n, kMaximoLote), "pedido");
  }
  auto digests = digestsDoLote(itens);
  if (!digests) return std::move(digests.error());

  auto achado = acharCertificado(loja, id);
  if (!achado) return std::move(achado.error());
  const Certificado& cert = *achado;

  if (!perguntar(loja, janelaPai, perguntaDoLote(pedido, cert, itens, *digests))) {
    return falhaAcao("A assinatura foi cancelada.", "recusado");
  }

  auto assinaturas =
      assinarEVerificar(loja, cert, *digests, true, "Uma assinatura gerada não confere com o certificado.");
  if (!assinaturas) return std::move(assinaturas.error());

  json::Escritor e;
  e.abrirObjeto();
  e.chave("assinaturas_b64").abrirLista();
  for (const Bytes& a : *assinaturas) e.texto(b64(a));
  e.fecharLista();
  e.chave("certificado_b64").texto(b64(cert.Cert->Raw()));
  e.fecharObjeto();
  return sucessoEscrito(e.tirar());
}

}  // namespace kov
