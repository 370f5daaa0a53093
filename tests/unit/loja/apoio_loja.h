#pragma once
// A LojaChaveiro over the stand-in keychain, with a scripted dialog runner; the fixture drops
// the store before the final count of platform objects.
#include <gtest/gtest.h>

#include "certstore/apple/mac_store.h"
#include "loja/loja_chaveiro.h"
#include "plataforma_limpa.h"

namespace kov::teste {

/// Dialog runner that answers from a script and records every request.
class ExecutorFalso final : public ExecutorDialogo {
 public:
  struct Pedido {
    std::string titulo, texto;
    std::vector<std::string> botoes;
    std::string padrao, icone;
  };
  RespostaDialogo Mostrar(const std::string& titulo, const std::string& texto, const std::vector<std::string>& botoes,
                          const std::string& padrao, const std::string& icone) override {
    pedidos.push_back({titulo, texto, botoes, padrao, icone});
    return resposta;
  }
  RespostaSegredo PedirSegredo(const std::string&, const std::string&) override { return {}; }
  bool Disponivel() override { return true; }

  RespostaDialogo resposta;
  std::vector<Pedido> pedidos;
};

template <class Base = ::testing::Test>
class LojaMacT : public PlataformaLimpaT<Base> {
 protected:
  void SetUp() override {
    PlataformaLimpaT<Base>::SetUp();
    aberturas = 0;
    loja = std::make_unique<LojaChaveiro>(
        [this] {
          ++aberturas;
          return std::make_shared<certstore::MacStore>();
        },
        &executor);
  }
  void soltar() override { loja.reset(); }

  /// Keychain search giving these certificates (and the token search nothing).
  static void noChaveiro(const std::vector<const CertTeste*>& cs) {
    rot::BuscaRoteiro b;
    b.status = 0;
    for (const CertTeste* c : cs) b.identidades.push_back(PlataformaLimpaT<Base>::identidade(*c));
    rot::buscaChaveiro(b);
  }

  std::unique_ptr<LojaChaveiro> loja;
  ExecutorFalso executor;
  int aberturas = 0;
};
using LojaMac = LojaMacT<>;

}  // namespace kov::teste
