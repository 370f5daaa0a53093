#pragma once
/// What every action receives and gives.
#include <optional>
#include <string>

namespace kov {

/// A decoded request.
struct Pedido {
  std::string Acao;
  std::string Dados;  ///< raw JSON bytes of "dados" exactly as in the request; empty when absent
  std::string Origem;
};

/// The four-part result of an action.
struct ResultadoAcao {
  bool OK = false;
  std::string Mensagem;               ///< user message ("erro"); empty on success
  std::string Codigo;                 ///< error code ("codigo")
  std::optional<std::string> Dados;   ///< payload as encoded JSON text, when present
  bool Encerrar = false;              ///< the host ends once this answer is out (an installer took over)
  bool DadosEscritos = false;         ///< `Dados` is a compact json::Escritor's output: sent as it stands
};

/// Failure result with message and code.
inline ResultadoAcao falhaAcao(std::string mensagem, std::string codigo) {
  return ResultadoAcao{false, std::move(mensagem), std::move(codigo), std::nullopt};
}
/// Success result with an encoded JSON payload.
inline ResultadoAcao sucessoAcao(std::string dadosJson) {
  return ResultadoAcao{true, {}, {}, std::move(dadosJson)};
}

/// Success result whose payload a compact json::Escritor wrote (not checked again).
inline ResultadoAcao sucessoEscrito(std::string dadosJson) {
  ResultadoAcao r = sucessoAcao(std::move(dadosJson));
  r.DadosEscritos = true;
  return r;
}

/// The version text reported everywhere.
inline constexpr const char* versaoAtual = "1.4.1";

}  // namespace kov
