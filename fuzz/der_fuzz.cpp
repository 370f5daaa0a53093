// A whole listing out of arbitrary bytes: the input is a run of DER elements (each taken
// as one certificate, whatever it holds) followed by provider names, one per line, given
// to the certificates in turn. A raw DER file is a listing of one certificate without a
// provider.
//
// Parsing must never crash; a certificate read without OpenSSL must read as through
// OpenSSL alone, and be judged the same in chains; a certificate it accepts must give
// every field of a listing item; and the listing (eligibility, de-duplication, sorting, the type from the provider
// name, the JSON) must keep its promises: each eligible certificate once, under the
// provider of its first copy, ICP-Brasil ones first, then by name.
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "comum/json.h"
#include "comum/utf8.h"
#include "servico/listagem.h"

namespace {

using namespace kov;

void exigir(bool condicao) {
  if (!condicao) std::abort();
}

// The length of the DER element at the start of `d` (header included), or the whole of
// `d` when its header says more than there is.
std::size_t elemento(BytesVista d) {
  if (d.size() < 2) return d.size();
  std::size_t cabecalho = 2;
  std::size_t n = d[1];
  if (n & 0x80) {
    const std::size_t bytes = n & 0x7f;
    if (bytes == 0 || bytes > 4 || d.size() < 2 + bytes) return d.size();
    n = 0;
    for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | d[2 + i];
    cabecalho += bytes;
  }
  return n > d.size() - cabecalho ? d.size() : cabecalho + n;
}

// Every field of one item, for a certificate that parsed.
void conferirItem(const CertX509& cert, std::size_t tamanho) {
  exigir(cert->Raw().size() == tamanho);
  (void)servePara(*cert);
  (void)cert->TipoDaChave();
  (void)cert->UsoChave();
  (void)cert->EhCA();
  (void)textoDN(X509_get_issuer_name(cert->ObjetoX509()));
  const ItemLista item = descreverItem(Certificado{cert, {cert, cert}, "Fuzz (arquivo)"});
  exigir(item.ID.size() == 40);
  exigir(item.Cadeia.empty());
  exigir(item.ValidoAte.size() >= 10 && item.ValidoAteEm.size() >= 20);
  json::Escritor e;
  escreverItem(e, item);
  auto v = json::ler(e.resultado());
  exigir(v.has_value() && v->tipo == json::Tipo::Objeto);
  exigir(v->membro("assunto") && v->membro("assunto")->tipo == json::Tipo::Texto);
}

// The plain reading and OpenSSL's agree on whether `d` is a certificate and on all it says.
void conferirLeituras(BytesVista d) {
  auto a = CertificadoX509::Analisar(d);
  auto b = CertificadoX509::AnalisarComOpenssl(d);
  exigir(static_cast<bool>(a) == static_cast<bool>(b));
  if (!a) return;
  const CertificadoX509& x = **a;
  const CertificadoX509& y = **b;
  exigir(x.Sha1Der() == y.Sha1Der() && x.TipoDaChave() == y.TipoDaChave());
  exigir(std::ranges::equal(x.ModuloRsa(), y.ModuloRsa()) && std::ranges::equal(x.ExpoenteRsa(), y.ExpoenteRsa()));
  exigir(x.NaoAntes() == y.NaoAntes() && x.NaoDepois() == y.NaoDepois() && x.UsoChave() == y.UsoChave());
  exigir(x.EhCA() == y.EhCA() && x.CnSujeito() == y.CnSujeito() && x.DnSujeito() == y.DnSujeito());
  exigir(x.CnEmissor() == y.CnEmissor() && x.OEmissor() == y.OEmissor());
  exigir(x.ChaveDoEmissor() == y.ChaveDoEmissor() && x.HashDoEmissor() == y.HashDoEmissor());
  exigir(x.Autoassinado() == y.Autoassinado() && x.EmitidoPor(y) == y.EmitidoPor(x));
}

class LojaFixa final : public Loja {
 public:
  std::vector<Certificado> lista;
  Resultado<Bytes> Assinar(const Certificado&, BytesVista) override { return falha("sem chave"); }
  bool Confirmar(std::uintptr_t, const std::string&, const std::string&) override { return false; }
  Resultado<std::vector<Certificado>> Listar() override { return lista; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  BytesVista resto(dados, tamanho);
  std::vector<BytesVista> ders;
  while (!resto.empty() && resto[0] == 0x30 && ders.size() < 8) {
    const std::size_t n = elemento(resto);
    ders.push_back(resto.subspan(0, n));
    resto = resto.subspan(n);
  }
  std::vector<std::string> provedores;
  if (!resto.empty()) {
    const std::string_view texto(reinterpret_cast<const char*>(resto.data()), resto.size());
    for (std::size_t p = 0;;) {
      const std::size_t fim = texto.find('\n', p);
      provedores.emplace_back(texto.substr(p, fim == std::string_view::npos ? fim : fim - p));
      if (fim == std::string_view::npos) break;
      p = fim + 1;
    }
  }
  for (const std::string& p : provedores) {
    const std::string tipo = tipoPorProvedor(p);
    exigir(tipo.empty() || tipo == "A1" || tipo == "A3" || tipo == "A3 em nuvem");
    exigir(tipo.empty() == utf8::minusculas(p).empty());
  }

  std::vector<CertX509> certs;
  for (BytesVista d : ders) {
    conferirLeituras(d);
    auto c = CertificadoX509::Analisar(d);
    if (!c) continue;
    conferirItem(*c, d.size());
    certs.push_back(*c);
  }

  // Links between them judged the same whichever way each side was read.
  std::vector<CertX509> pelaOpenssl;
  for (const CertX509& c : certs) {
    auto o = CertificadoX509::AnalisarComOpenssl(c->Raw());
    exigir(o.has_value());
    pelaOpenssl.push_back(*o);
  }
  for (std::size_t i = 0; i < certs.size(); ++i) {
    for (std::size_t j = 0; j < certs.size(); ++j) {
      const CertificadoX509 &f = *certs[i], &p = *certs[j], &fo = *pelaOpenssl[i], &po = *pelaOpenssl[j];
      exigir(f.EmitidoPor(p) == fo.EmitidoPor(po) && f.EmitidoPor(po) == fo.EmitidoPor(p));
      exigir(f.EmissorTemNomeDe(p) == fo.EmissorTemNomeDe(po));
    }
  }

  // Each certificate with the others (itself included) as its chain; one entry without a
  // certificate when something failed to parse, as a store may give.
  LojaFixa loja;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    const std::string provedor = provedores.empty() ? std::string() : provedores[i % provedores.size()];
    loja.lista.push_back(Certificado{certs[i], certs, provedor});
  }
  if (certs.size() < ders.size()) loja.lista.push_back(Certificado{nullptr, certs, "Nenhum"});

  // What the listing must hold: the eligible certificates, each described at its first copy.
  std::map<std::string, ItemLista> esperados;
  for (const Certificado& c : loja.lista) {
    if (!c.Cert || !servePara(*c.Cert)) continue;
    ItemLista item = descreverItem(c);
    esperados.try_emplace(item.ID, std::move(item));
  }

  const ResultadoAcao r = listar(loja);
  exigir(r.OK && r.Dados.has_value());
  auto v = json::ler(*r.Dados);
  exigir(v.has_value() && v->tipo == json::Tipo::Objeto);
  const json::Valor* lista = v->membro("certificados");
  exigir(lista != nullptr && lista->tipo == json::Tipo::Lista);
  // servePara reads the clock: a certificate may expire between the two looks, never more.
  exigir(lista->itens.size() <= esperados.size() && lista->itens.size() + 1 >= esperados.size());
  std::set<std::string> vistos;
  const ItemLista* anterior = nullptr;
  for (const json::Valor& i : lista->itens) {
    const json::Valor* id = i.membro("id");
    exigir(id != nullptr && id->tipo == json::Tipo::Texto && vistos.insert(id->texto).second);
    auto e = esperados.find(id->texto);
    exigir(e != esperados.end());
    const ItemLista& item = e->second;
    const json::Valor* tipo = i.membro("tipo");
    exigir(tipo != nullptr && tipo->tipo == json::Tipo::Texto && tipo->texto == tipoPorProvedor(item.Provedor));
    exigir((i.membro("provedor") != nullptr) == !item.Provedor.empty());
    const json::Valor* icp = i.membro("icp_brasil");
    exigir(icp != nullptr && icp->tipo == json::Tipo::Booleano && icp->booleano == item.ICPBrasil);
    if (anterior != nullptr) {
      exigir(anterior->ICPBrasil >= item.ICPBrasil);
      if (anterior->ICPBrasil == item.ICPBrasil) {
        exigir(utf8::minusculas(anterior->Nome) <= utf8::minusculas(item.Nome));
      }
    }
    anterior = &item;
  }
  return 0;
}
