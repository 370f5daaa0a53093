/*
 * Fake store behaviour: Listar, Confirmar and ConfirmarPergunta record each call and return the
 * scripted list, error or answer. Every signature, whether asked for alone or in a batch, runs
 * through assinarUm. assinarUm numbers each digest with one shared counter, so a scripted failure,
 * a wrong key or a truncation hits the chosen call. Keys are found by the certificate's
 * fingerprint and must be registered with adicionar or guardarChave before signing. AssinarVarios
 * signs each digest through the variant's um, then grows or shrinks the answer by sobraNoLote.
 */
#include "apoio/loja_falsa.h"

#include <algorithm>

namespace kov::teste {

void LojaFalsa::guardarChave(const CertX509& c, Chave k) { chaves_[impressao(*c)] = std::move(k); }

void LojaFalsa::adicionar(const CertTeste& c, std::vector<CertX509> cadeia, std::string provedor) {
  certificados.push_back(Certificado{c.cert, std::move(cadeia), std::move(provedor)});
  guardarChave(c.cert, c.chave);
}

Resultado<std::vector<Certificado>> LojaFalsa::Listar() {
  ++chamadasListar;
  if (erroListar) return falha(erroListar);
  return certificados;
}

bool LojaFalsa::Confirmar(std::uintptr_t janelaPai, const std::string& titulo, const std::string& corpo) {
  ++chamadasConfirmar;
  ++perguntasFeitas;
  janelas.push_back(janelaPai);
  tituloRecebido = titulo;
  corpoRecebido = corpo;
  return resposta;
}

Resultado<Bytes> LojaFalsa::Assinar(const Certificado& c, BytesVista digest) {
  ++chamadasAssinar;
  return assinarUm(c, digest);
}

Resultado<Bytes> LojaFalsa::assinarUm(const Certificado& c, BytesVista digest) {
  // The number is taken before any other check, so a scripted failure or a custom assinador still
  // uses up its number. For example, with falharNaAssinatura 1 the second digest fails, whether it
  // is signed alone or in a batch.
  const std::size_t n = contador_++;
  digestsAssinados.emplace_back(digest.begin(), digest.end());
  if (falharNaAssinatura && *falharNaAssinatura == n) {
    return falha(erroAssinatura ? erroAssinatura : novoErro("falha de assinatura roteirizada"));
  }
  if (assinador) return assinador(c, digest);
  auto marcado = [n](const std::vector<std::size_t>& v) { return std::find(v.begin(), v.end(), n) != v.end(); };
  Chave k;
  // Cached key index 7 is a key other than the subject's, so the signature does not verify against
  // the certificate.
  if (marcado(outraChaveNa)) {
    k = chaveFixa(Algoritmo::RSA, 7);
  } else {
    auto it = chaves_.find(impressao(*c.Cert));
    if (it == chaves_.end()) return falha("chave não encontrada");
    k = it->second;
  }
  Bytes s = assinarDigest(k.get(), digest);
  if (s.empty()) return falha("falha ao assinar com a chave de teste");
  // Truncation comes after a real signature was made, so the answer is exactly one byte short.
  if (marcado(truncarNa)) s.pop_back();
  return s;
}

bool LojaFalsaRica::ConfirmarPergunta(std::uintptr_t janelaPai, const Pergunta& p) {
  ++chamadasConfirmarPergunta;
  ++perguntasFeitas;
  janelas.push_back(janelaPai);
  perguntaRecebida = p;
  return resposta;
}

Resultado<std::vector<Bytes>> LoteFalso::AssinarVarios(const Certificado& c, const std::vector<Bytes>& digests) {
  ++chamadasAssinarVarios;
  std::vector<Bytes> r;
  for (const Bytes& d : digests) {
    auto s = um(c, d);
    // The first failing digest ends the whole batch with its error, and the signatures already
    // made are dropped.
    if (!s) return falha(s.error());
    r.push_back(std::move(*s));
  }
  if (sobraNoLote < 0) {
    // Removing more signatures than there are leaves an empty answer; for example, 2 signatures
    // with sobraNoLote -5 gives none.
    r.resize(r.size() - std::min(r.size(), static_cast<std::size_t>(-sobraNoLote)));
  }
  // Extra entries are copies of the last signature; nothing is added to an empty answer.
  for (int i = 0; i < sobraNoLote && !r.empty(); ++i) r.push_back(r.back());
  return r;
}

}  // namespace kov::teste
