// Arbitrary bytes as a DER certificate: parsing must never crash, and a certificate it
// accepts must give every field of a listing item, written as JSON the reader accepts.
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>

#include "comum/json.h"
#include "servico/listagem.h"

namespace {

void exigir(bool condicao) {
  if (!condicao) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  using namespace kov;
  auto c = CertificadoX509::analisar(BytesVista(dados, tamanho));
  if (!c) return 0;
  const CertX509& cert = *c;
  exigir(cert->Raw().size() == tamanho);
  (void)servePara(*cert);
  (void)cert->tipoChave();
  (void)cert->usoChave();
  (void)cert->ehCA();
  (void)textoDN(X509_get_issuer_name(cert->x509()));
  const ItemLista item = descreverItem(Certificado{cert, {cert, cert}, "Fuzz (arquivo)"});
  exigir(item.ID.size() == 40);
  exigir(item.Cadeia.empty());
  exigir(item.ValidoAte.size() >= 10 && item.ValidoAteEm.size() >= 20);
  json::Escritor e;
  escreverItem(e, item);
  auto v = json::ler(e.resultado());
  exigir(v.has_value() && v->tipo == json::Tipo::Objeto);
  exigir(v->membro("assunto") && v->membro("assunto")->tipo == json::Tipo::Texto);
  return 0;
}
