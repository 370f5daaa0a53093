#pragma once
// Helpers shared by the host tests: frames, and a store that records what it was asked.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "servico/loja.h"

namespace kov::host::teste {

/// Frame of `corpo`: 4-byte little-endian length, then the bytes.
std::string quadro(std::string_view corpo);
/// Just a header announcing `n` bytes.
std::string cabecalho(std::uint32_t n);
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
