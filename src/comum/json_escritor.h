#pragma once
/// JSON writer with the behaviour every answer relies on: compact (or two-space indented);
/// `<`, `>`, `&`, U+2028, U+2029 escaped as \uXXXX; invalid UTF-8 written as the escape
/// \ufffd per bad byte; integers in decimal.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comum/erro.h"

namespace kov::json {

struct Valor;

/// Builds JSON text. Keys are written in the order they are given; the caller is
/// responsible for the order (record order, or ascending bytes for maps).
class Escritor {
 public:
  explicit Escritor(bool indentado = false);

  Escritor& abrirObjeto();
  Escritor& fecharObjeto();
  Escritor& abrirLista();
  Escritor& fecharLista();
  Escritor& chave(std::string_view k);
  Escritor& texto(std::string_view s);
  Escritor& inteiro(std::int64_t n);
  Escritor& booleano(bool b);
  Escritor& nulo();
  /// Inserts JSON text as one value in this writer's form: white space between tokens
  /// dropped (or re-indented), and inside strings `<`, `>`, `&`, U+2028, U+2029 and
  /// invalid UTF-8 escaped (escapes already present are kept). Text that is not one JSON
  /// value writes null and sets `erro()`.
  Escritor& bruto(std::string_view json);
  /// Inserts one value another compact Escritor wrote, as it stands and unchecked (this
  /// writer's own output needs no second reading); re-read like `bruto` when indented.
  Escritor& escrito(std::string_view json);
  /// Room for `n` bytes of output, so that a large value is copied once.
  void reservar(std::size_t n);
  /// Writes a parsed value (numbers keep their literal).
  Escritor& valor(const Valor& v);
  /// First failure of `bruto`, or nullptr.
  const Erro& erro() const { return erro_; }

  /// The text written so far.
  const std::string& resultado() const { return saida_; }
  std::string tirar() { return std::move(saida_); }

 private:
  // An object or list opened with `c`, and one closed with `c`.
  Escritor& abrir(char c, bool objeto);
  Escritor& fechar(char c);
  void antesDeValor();
  void novaLinha();
  bool indentado_;
  std::string saida_;
  struct Nivel {
    bool objeto;
    int elementos;
  };
  std::vector<Nivel> pilha_;
  bool depoisDeChave_ = false;
  Erro erro_;
};

/// The JSON string literal (with quotes) of `s`, escaped as the writer does.
std::string citar(std::string_view s);

}  // namespace kov::json
