#include "servico/listagem.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "comum/b64.h"
#include "comum/utf8.h"

namespace kov {
namespace {

struct DataCivil {
  std::int64_t ano;
  unsigned mes, dia, hora, minuto, segundo;
};

// Calendar date of a count of seconds since the epoch, proleptic Gregorian, UTC.
DataCivil civilDe(std::int64_t s) {
  std::int64_t dias = s / 86400;
  std::int64_t resto = s % 86400;
  if (resto < 0) {
    resto += 86400;
    --dias;
  }
  dias += 719468;
  const std::int64_t era = (dias >= 0 ? dias : dias - 146096) / 146097;
  const auto diaDaEra = static_cast<unsigned>(dias - era * 146097);
  const unsigned anoDaEra = (diaDaEra - diaDaEra / 1460 + diaDaEra / 36524 - diaDaEra / 146096) / 365;
  const unsigned diaDoAno = diaDaEra - (365 * anoDaEra + anoDaEra / 4 - anoDaEra / 100);
  const unsigned mp = (5 * diaDoAno + 2) / 153;
  const unsigned dia = diaDoAno - (153 * mp + 2) / 5 + 1;
  const unsigned mes = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t ano = static_cast<std::int64_t>(anoDaEra) + era * 400 + (mes <= 2);
  const auto r = static_cast<unsigned>(resto);
  return {ano, mes, dia, r / 3600, (r / 60) % 60, r % 60};
}

constexpr std::array<std::string_view, 6> kProvedoresA1 = {
    "apple keychain",           "microsoft software key storage", "microsoft enhanced",
    "microsoft strong cryptographic", "microsoft base cryptographic", "microsoft rsa schannel",
};
// The Linux stores name their NSS database provider "NSS (arquivo)"; that database holds
// software keys, so it is an A1 like the keychain files. Tested after the others.
constexpr std::string_view kProvedorNSS = "nss (arquivo)";

constexpr std::array<std::string_view, 7> kProvedoresNuvem = {"cloud", "nuvem",  "vidaas", "birdid",
                                                              "neoid", "remote", "psc"};

}  // namespace

std::string dataUTC(std::int64_t segundos) {
  const DataCivil d = civilDe(segundos);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.ano), d.mes, d.dia);
  return buf;
}

std::string dataDiaMesAno(std::int64_t segundos) {
  const DataCivil d = civilDe(segundos);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04lld", d.dia, d.mes, static_cast<long long>(d.ano));
  return buf;
}

std::string dataHoraUTC(std::int64_t segundos) {
  const DataCivil d = civilDe(segundos);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(d.ano), d.mes, d.dia,
                d.hora, d.minuto, d.segundo);
  return buf;
}

std::string tipoPorProvedor(std::string_view provedor) {
  const std::string p = utf8::minusculas(provedor);
  if (p.empty()) return {};
  for (std::string_view a1 : kProvedoresA1) {
    if (p.find(a1) != std::string::npos) return "A1";
  }
  if (p.find(kProvedorNSS) != std::string::npos) return "A1";
  for (std::string_view nuvem : kProvedoresNuvem) {
    if (p.find(nuvem) != std::string::npos) return "A3 em nuvem";
  }
  return "A3";
}

bool ehICPBrasil(const std::vector<CertX509>& cadeia, const CertificadoX509& c) {
  auto nomeiaICP = [](const CertificadoX509& x) {
    for (const std::string& o : x.OEmissor()) {
      if (o.find("ICP-Brasil") != std::string::npos) return true;
    }
    return false;
  };
  if (nomeiaICP(c)) return true;
  for (const CertX509& membro : cadeia) {
    if (membro && nomeiaICP(*membro)) return true;
  }
  return false;
}

namespace {

// Everything of an item but the Base64 texts, which are the bulk of a listing: those are
// made as each item is written (see listar).
ItemLista descreverSemDer(const Certificado& c, std::string id) {
  const CertificadoX509& cert = *c.Cert;
  ItemLista item;
  item.ID = std::move(id);
  item.Nome = cert.CnSujeito();
  item.Assunto = cert.DnSujeito();
  item.Emissor = cert.CnEmissor();
  const std::int64_t fim = cert.NaoDepois();
  item.ValidoAte = dataUTC(fim);
  item.ValidoAteEm = dataHoraUTC(fim);
  item.Tipo = tipoPorProvedor(c.Provedor);
  item.Provedor = c.Provedor;
  item.ICPBrasil = ehICPBrasil(c.Cadeia, cert);
  return item;
}

// The Base64 of chain members already written: the same CAs stand in the chain of every
// certificate they issued.
using TextosDaCadeia = std::unordered_map<const CertificadoX509*, std::string>;

void preencherDer(ItemLista& item, const Certificado& c, TextosDaCadeia& feitos) {
  item.Certificado = b64(c.Cert->Raw());
  for (const CertX509& membro : c.Cadeia) {
    if (!membro || membro->Raw() == c.Cert->Raw()) continue;
    auto [it, novo] = feitos.try_emplace(membro.get());
    if (novo) it->second = b64(membro->Raw());
    item.Cadeia.push_back(it->second);
  }
}

// Bytes the Base64 texts of `c` take in the listing, plus room for the other fields.
std::size_t tamanhoPrevisto(const Certificado& c) {
  std::size_t n = 512 + c.Cert->Raw().size() * 4 / 3;
  for (const CertX509& membro : c.Cadeia) n += membro ? 8 + membro->Raw().size() * 4 / 3 : 0;
  return n;
}

ItemLista descrever(const Certificado& c, std::string id) {
  ItemLista item = descreverSemDer(c, std::move(id));
  TextosDaCadeia cadeia;
  preencherDer(item, c, cadeia);
  return item;
}

}  // namespace

ItemLista descreverItem(const Certificado& c) { return descrever(c, impressao(*c.Cert)); }

void escreverItem(json::Escritor& e, const ItemLista& item) {
  e.abrirObjeto();
  e.chave("id").texto(item.ID);
  e.chave("nome").texto(item.Nome);
  e.chave("assunto").texto(item.Assunto);
  e.chave("emissor").texto(item.Emissor);
  e.chave("valido_ate").texto(item.ValidoAte);
  e.chave("valido_ate_em").texto(item.ValidoAteEm);
  e.chave("tipo").texto(item.Tipo);
  if (!item.Provedor.empty()) e.chave("provedor").texto(item.Provedor);
  e.chave("icp_brasil").booleano(item.ICPBrasil);
  e.chave("certificado_b64").texto(item.Certificado);
  e.chave("cadeia_b64").abrirLista();
  for (const std::string& c : item.Cadeia) e.texto(c);
  e.fecharLista();
  e.fecharObjeto();
}

ResultadoAcao listar(Loja& loja) {
  auto lista = loja.Listar();
  if (!lista) {
    const std::string texto = lista.error() ? lista.error()->Error() : std::string();
    return falhaAcao("Não foi possível ler os certificados deste computador (" + texto + ").", "loja");
  }
  struct Ordenavel {
    ItemLista item;
    std::string chave;  // lower-cased name, compared byte by byte
    const Certificado* origem;
  };
  std::vector<Ordenavel> itens;
  std::unordered_set<std::string> vistos;
  for (const Certificado& c : *lista) {
    if (!c.Cert || !servePara(*c.Cert)) continue;
    std::string id = impressao(*c.Cert);
    if (!vistos.insert(id).second) continue;
    Ordenavel o{descreverSemDer(c, std::move(id)), {}, &c};
    o.chave = utf8::minusculas(o.item.Nome);
    itens.push_back(std::move(o));
  }
  std::sort(itens.begin(), itens.end(), [](const Ordenavel& a, const Ordenavel& b) {
    if (a.item.ICPBrasil != b.item.ICPBrasil) return a.item.ICPBrasil;
    return a.chave < b.chave;  // std::string compares as unsigned bytes
  });
  // The answer may fill a frame: written once into room made for it, each item's Base64
  // texts made just before it is written and let go right after.
  std::size_t previsto = 64;
  for (const Ordenavel& o : itens) previsto += tamanhoPrevisto(*o.origem);
  json::Escritor e;
  e.reservar(previsto);
  e.abrirObjeto().chave("certificados").abrirLista();
  TextosDaCadeia cadeias;
  for (Ordenavel& o : itens) {
    preencherDer(o.item, *o.origem, cadeias);
    escreverItem(e, o.item);
    o.item = ItemLista{};
  }
  e.fecharLista().fecharObjeto();
  return sucessoEscrito(e.tirar());
}

}  // namespace kov
