#pragma once
// A store for the update tests: only Confirmar is expected; it answers as told and
// records what it was asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servico/loja.h"

namespace kov::teste {

class LojaSoConfirma : public Loja {
 public:
  struct Pergunta {
    std::uintptr_t janelaPai;
    std::string titulo;
    std::string corpo;
  };

  bool resposta = true;
  bool confirmarProibido = false;
  std::vector<Pergunta> perguntas;

  bool Confirmar(std::uintptr_t janelaPai, const std::string& titulo, const std::string& corpo) override {
    if (confirmarProibido) ADD_FAILURE() << "Confirmar não devia ser chamado: " << corpo;
    perguntas.push_back({janelaPai, titulo, corpo});
    return resposta;
  }
  Resultado<Bytes> Assinar(const Certificado&, BytesVista) override {
    ADD_FAILURE() << "Assinar não devia ser chamado";
    return falha("não");
  }
  Resultado<std::vector<Certificado>> Listar() override {
    ADD_FAILURE() << "Listar não devia ser chamado";
    return falha("não");
  }
};

}  // namespace kov::teste
