#pragma once
// Helpers shared by the host tests: frames, the ping request, and a store that records what it was asked.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apoio/quadro.h"
#include "servico/loja.h"

namespace kov::host::teste {

// Frames come from the shared helpers (tests/apoio).
using ::kov::teste::cabecalho;
using ::kov::teste::quadro;
/// Body of a ping request from an accepted origin.
inline constexpr std::string_view pedidoPing =
    R"({"acao":"ping","origem":"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi"})";
/// Exact ping answer text.
inline constexpr std::string_view respostaPing = R"({"ok":true,"dados":{"protocolo":2,"versao":"1.4.1"}})";

/// Store that holds nothing and counts its calls (ping must not touch it).
class LojaContadora final : public Loja {
 public:
  Resultado<Bytes> Assinar(const Certificado&, BytesVista) override {
    ++chamadas;
    return falha("sem chave");
  }
  bool Confirmar(std::uintptr_t, const std::string&, const std::string&) override {
    ++chamadas;
    return false;
  }
  Resultado<std::vector<Certificado>> Listar() override {
    ++chamadas;
    return std::vector<Certificado>{};
  }
  int chamadas = 0;
};

}  // namespace kov::host::teste
