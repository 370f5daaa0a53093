#pragma once
/// The two programs of the shipped host. The executable the browser starts answers what
/// needs no certificate work itself and, at the first request that does, executes the full
/// host installed beside it, handing over that request as it already decoded and checked it.
///
/// The full host's arguments then are: the starting program's own path (argv[0]: the path
/// the browser and the manifests know), kMarcaFrente, the number of an open descriptor
/// holding the pending request in the form `pedidoPassado` writes ("-" when none), then the
/// arguments the browser gave. The rest of standard input is read from where the
/// executable stopped.
#include <optional>
#include <string>
#include <string_view>

#include "servico/acao.h"

inline constexpr const char* kMarcaFrente = "--kov-assinador-frente";

namespace kov::host {

/// The pending request as handed over: its action, a line feed, its origin, a line feed,
/// then the "dados" bytes as they came. The action and the origin are already matched
/// against fixed lists, so neither holds a line feed; the rest is taken as it stands.
inline std::string pedidoPassado(const Pedido& pedido) {
  std::string texto;
  texto.reserve(pedido.Acao.size() + pedido.Origem.size() + pedido.Dados.size() + 2);
  texto.append(pedido.Acao).append(1, '\n').append(pedido.Origem).append(1, '\n').append(pedido.Dados);
  return texto;
}

/// The request `pedidoPassado` wrote; nothing when `texto` is not in that form.
inline std::optional<Pedido> lerPedidoPassado(std::string_view texto) {
  const std::size_t fimAcao = texto.find('\n');
  if (fimAcao == std::string_view::npos) return std::nullopt;
  const std::size_t fimOrigem = texto.find('\n', fimAcao + 1);
  if (fimOrigem == std::string_view::npos) return std::nullopt;
  Pedido pedido;
  pedido.Acao = texto.substr(0, fimAcao);
  pedido.Origem = texto.substr(fimAcao + 1, fimOrigem - fimAcao - 1);
  pedido.Dados = texto.substr(fimOrigem + 1);
  return pedido;
}

}  // namespace kov::host
