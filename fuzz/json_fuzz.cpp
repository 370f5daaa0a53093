// JSON reader, record decoding and writer on arbitrary text: nothing may crash, whatever
// the reader accepts must be written back as text the reader accepts again, and a second
// round must give the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "comum/json.h"
#include "comum/utf8.h"

namespace {

using namespace kov;

void exigir(bool condicao) {
  if (!condicao) std::abort();
}

void escrever(json::Escritor& e, const json::Valor& v) {
  switch (v.tipo) {
    case json::Tipo::Nulo: e.nulo(); break;
    case json::Tipo::Booleano: e.booleano(v.booleano); break;
    case json::Tipo::Numero: e.bruto(v.texto); break;
    case json::Tipo::Texto: e.texto(v.texto); break;
    case json::Tipo::Lista:
      e.abrirLista();
      for (const auto& i : v.itens) escrever(e, i);
      e.fecharLista();
      break;
    case json::Tipo::Objeto:
      e.abrirObjeto();
      for (const auto& [k, m] : v.membros) {
        e.chave(k);
        escrever(e, m);
      }
      e.fecharObjeto();
      break;
  }
}

std::string reescrever(const json::Valor& v) {
  json::Escritor e;
  escrever(e, v);
  return e.tirar();
}

// What a text field named "acao" must receive from the object `v`, worked out from the
// tree: members named exactly so outrank those equal only when case is ignored, whatever
// the order; among the members that count, the last non-null one wins.
std::string acaoEsperada(const json::Valor& v) {
  if (v.tipo != json::Tipo::Objeto) return {};
  bool temExata = false;
  for (const auto& [k, m] : v.membros) temExata = temExata || k == "acao";
  std::string r;
  for (const auto& [k, m] : v.membros) {
    const bool conta = temExata ? k == "acao" : utf8::iguaisSemCaixa(k, "acao");
    if (conta && m.tipo == json::Tipo::Texto) r = m.texto;
  }
  return r;
}

std::string acaoDecodificada(std::string_view texto, bool* ok) {
  std::string acao;
  json::Campos campos;
  campos.texto("acao", &acao);
  *ok = json::decodificar(texto, campos).has_value();
  return acao;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string texto(reinterpret_cast<const char*>(dados), tamanho);

  // A record with one field of every kind, as the actions declare them.
  std::string acao, bruto;
  std::int64_t n = 0;
  bool b = false;
  std::size_t itens = 0;
  json::Campos campos;
  campos.texto("acao", &acao).inteiro("n", &n).booleano("b", &b).bruto("dados", &bruto).valor(
      "lista", [&](const json::Valor& v) -> Resultado<void> {
        if (v.tipo != json::Tipo::Lista) return falha("lista esperada");
        itens = v.itens.size();
        return {};
      });
  if (json::decodificar(texto, campos) && !bruto.empty()) {
    // The raw bytes of a member are themselves one JSON value.
    exigir(json::ler(bruto).has_value());
  }

  auto v = json::ler(texto);
  if (!v) return 0;
  const std::string primeira = reescrever(*v);
  auto de_novo = json::ler(primeira);
  exigir(de_novo.has_value());
  exigir(reescrever(*de_novo) == primeira);

  // Matching of keys to fields survives the round trip and follows the exact-name rule.
  bool ok = false, okDeNovo = false;
  const std::string acaoLida = acaoDecodificada(texto, &ok);
  const std::string acaoDeNovo = acaoDecodificada(primeira, &okDeNovo);
  exigir(ok == okDeNovo);
  if (ok) {
    exigir(acaoLida == acaoDeNovo);
    exigir(acaoLida == acaoEsperada(*v));
  }
  return 0;
}
