// Test tool for the Wine smoke test, over the real Windows store (crypt32 under Wine):
//   kov-importar-pfx <file.pfx> <password>     imports the file into the user's MY store
//   kov-importar-pfx --assinar <id> <hex>      the "assinar" action on that store, with a
//                                              runner that confirms; prints the signature
//                                              in hex (exit 1 and the answer otherwise)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "certstore/windows/win_store.h"
#include "comum/b64.h"
#include "comum/json.h"
#include "loja/loja_chaveiro.h"
#include "servico/assinatura.h"

namespace {

using namespace kov;

class Confirma final : public ExecutorDialogo {
 public:
  RespostaDialogo Mostrar(const std::string&, const std::string&, const std::vector<std::string>&,
                          const std::string&, const std::string&) override {
    return {"Assinar", true};
  }
  RespostaSegredo PedirSegredo(const std::string&, const std::string&) override { return {}; }
  bool Disponivel() override { return true; }
};

Bytes deHex(const std::string& h) {
  Bytes r;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) r.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return r;
}

int assinarCom(const std::string& id, const std::string& hex) {
  Confirma executor;
  LojaChaveiro loja([] { return std::make_shared<certstore::windows::WinStore>(); }, &executor);
  json::Escritor e;
  e.abrirObjeto().chave("id").texto(id).chave("hash_b64").texto(b64(deHex(hex))).chave("documento").texto("teste.pdf");
  e.fecharObjeto();
  const ResultadoAcao r = assinar(Pedido{"assinar", e.tirar(), "app://kov-pdf-desktop"}, loja, 0);
  if (!r.OK || !r.Dados) {
    std::printf("%s %s\n", r.Codigo.c_str(), r.Mensagem.c_str());
    return 1;
  }
  auto v = json::ler(*r.Dados);
  const json::Valor* a = v ? v->membro("assinatura_b64") : nullptr;
  if (a == nullptr) {
    std::printf("sem assinatura: %s\n", r.Dados->c_str());
    return 1;
  }
  auto bytes = b64Decodificar(a->texto);
  if (!bytes) return 1;
  for (std::uint8_t b : *bytes) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--assinar") return assinarCom(argv[2], argv[3]);
  if (argc != 3) return 2;
  std::ifstream f(argv[1], std::ios::binary);
  const std::string dados((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  certstore::windows::WinStore loja;
  auto r = loja.Import(vista(dados), argv[2]);
  if (!r) {
    std::printf("%s\n", r.error()->Error().c_str());
    return 1;
  }
  return 0;
}
