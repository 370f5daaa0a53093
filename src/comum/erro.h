#pragma once
/// Error values: immutable nodes with a text and the errors they wrap.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kov {

class NoErro;
/// An error value; empty (nullptr) means "no error".
using Erro = std::shared_ptr<const NoErro>;

/// One node of an error chain.
class NoErro {
 public:
  virtual ~NoErro() = default;
  /// The full text of the error.
  virtual std::string Error() const = 0;
  /// The errors this one wraps, in order (none by default).
  virtual std::vector<Erro> Unwrap() const { return {}; }
};

/// Result of an operation that gives a value or an error.
template <class T>
using Resultado = std::expected<T, Erro>;

/// Plain error with a text.
Erro novoErro(std::string texto);
/// Error with its own text that wraps `causa` (the text is not combined).
Erro embrulhar(std::string texto, Erro causa);
/// Error whose text is `prefixo` + ": " + the text of `causa`, wrapping it.
Erro comContexto(const std::string& prefixo, Erro causa);

/// Shorthand for returning an error from a function that gives Resultado<T>.
inline std::unexpected<Erro> falha(Erro e) { return std::unexpected<Erro>(std::move(e)); }
inline std::unexpected<Erro> falha(std::string texto) { return std::unexpected<Erro>(novoErro(std::move(texto))); }

/// Depth-first search of the wrap chain, the error itself first; gives the first node
/// that offers capability `Cap` (a class the node also derives from), or nullptr.
template <class Cap>
const Cap* buscar(const Erro& e) {
  if (!e) return nullptr;
  if (auto* c = dynamic_cast<const Cap*>(e.get())) return c;
  for (const Erro& interno : e->Unwrap()) {
    if (auto* c = buscar<Cap>(interno)) return c;
  }
  return nullptr;
}

/// Capability: the error classifies itself as (code, user message); an empty code
/// means "no classification".
class Classificavel {
 public:
  virtual ~Classificavel() = default;
  virtual std::pair<std::string, std::string> Classificar() const = 0;
};

/// Capability: the error carries a Windows cryptography / smart-card code.
class ComCodigoWindows {
 public:
  virtual ~ComCodigoWindows() = default;
  virtual std::uint32_t CodigoWindows() const = 0;
};

}  // namespace kov
