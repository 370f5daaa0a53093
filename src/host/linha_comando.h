#pragma once
/// Process entry: the role chosen by the first argument (papeis.h), and host mode.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.h"
#include "host/fluxo.h"
#include "servico/acao.h"
#include "servico/loja.h"

namespace kov::host {

/// Everything the entry reaches outside itself, so each role can run against fakes.
struct Ambiente {
  std::function<Resultado<void>(const std::vector<std::string>& args)> instalar;
  std::function<Resultado<void>()> desinstalar;
  /// The "diagnostico" report for a person; gives the exit status.
  std::function<int()> diagnostico;
  /// Notice with the single button "OK"; its outcome is ignored.
  std::function<void(const std::string& titulo, const std::string& texto)> avisar;
  std::function<void(std::string_view texto)> escreverSaida;
  std::function<void(std::string_view texto)> escreverErro;
  /// Whether standard input is a terminal: a person started host mode by hand (a browser
  /// always gives a pipe). Absent means never.
  std::function<bool()> entradaTerminal;
  /// Makes the one store of the host; called only in host mode, after the arguments.
  std::function<std::unique_ptr<Loja>()> novaLoja;
  Entrada* entrada = nullptr;
  Saida* saida = nullptr;
  /// Ends the process at once with status 0.
  std::function<void()> encerrar;
  /// When set, called in host mode once the input has ended, before the store is let go
  /// (the running host exits there: finalising modules and freeing a listing only cost
  /// time in a process about to end).
  std::function<void()> fimDaEntrada;
  /// Called once in host mode, before the first request is read.
  std::function<void()> aoServir;
  /// In host mode, a request served before any from `entrada`: the one the start-up
  /// executable already read, decoded and checked (nucleo.h).
  std::optional<Pedido> pendente;
};

/// Reads a parent-window handle: an unsigned 64-bit literal after optional white space
/// (decimal, 0x/0o/0b or leading-0 octal, single underscores between digits); 0 when
/// unreadable or out of range.
std::uint64_t lerJanela(std::string_view texto);

/// The parent-window handle of host mode: from the last "--parent-window=" argument.
std::uint64_t janelaDosArgumentos(const std::vector<std::string>& args);

/// The short usage shown to a person at a terminal.
extern const std::string_view textoUso;

/// Runs the role chosen by `args` (program name excluded) and gives the exit status.
int executar(const std::vector<std::string>& args, Ambiente& amb);

}  // namespace kov::host
