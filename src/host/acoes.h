#pragma once
/// The protocol's actions, in one table the start-up executable and the full host both
/// compile: which names exist (matched byte for byte) and which the executable answers
/// itself; the full host runs every other one against the store or the update road.
#include <string_view>

namespace kov::host {

/// One action of the protocol.
enum class Acao : unsigned char { Ping, Listar, Assinar, AssinarLote, VerificarAtualizacao, Atualizar };

/// A row of the action table.
struct LinhaAcao {
  std::string_view nome;
  Acao acao;
  bool daLoja;  ///< needs the store or the update road, so only the full host runs it
};

/// Every action the host serves.
inline constexpr LinhaAcao tabelaAcoes[] = {
    {"ping", Acao::Ping, false},
    {"listar", Acao::Listar, true},
    {"assinar", Acao::Assinar, true},
    {"assinar_lote", Acao::AssinarLote, true},
    {"verificar_atualizacao", Acao::VerificarAtualizacao, true},
    {"atualizar", Acao::Atualizar, true},
};

/// The row named exactly `nome`; null when the protocol has no such action.
constexpr const LinhaAcao* acaoPorNome(std::string_view nome) {
  for (const LinhaAcao& a : tabelaAcoes) {
    if (a.nome == nome) return &a;
  }
  return nullptr;
}

}  // namespace kov::host
