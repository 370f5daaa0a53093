#pragma once
/// JSON reader with the behaviour every request relies on.
///
/// Reading: exactly one value with only white space around it; strings must be valid JSON
/// strings (invalid UTF-8 inside them is kept as U+FFFD per bad byte); objects keep their
/// members in input order, repeats included. Each value remembers the exact bytes it was
/// read from (`bruto`), as a view into the text that was parsed: keep that text alive.
///
/// Decoding into records (`Campos`): keys are matched to fields exactly first, else
/// ignoring letter case; unknown keys are ignored; a repeated key keeps its last value;
/// null leaves a field unchanged; a value of the wrong kind is an error.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comum/erro.h"

namespace kov::json {

enum class Tipo { Nulo, Booleano, Numero, Texto, Lista, Objeto };

/// A parsed JSON value.
struct Valor {
  Tipo tipo = Tipo::Nulo;
  bool booleano = false;
  std::string texto;                               ///< decoded text (Texto); literal (Numero)
  std::vector<Valor> itens;                        ///< Lista
  std::vector<std::pair<std::string, Valor>> membros;  ///< Objeto, input order, repeats kept
  std::string_view bruto;                          ///< exact source bytes of this value

  /// Last member whose key equals `chave` exactly, or nullptr (objects only).
  const Valor* membro(std::string_view chave) const;
};

/// Parses `texto` as exactly one JSON value. Nesting deeper than 1000 levels is an error.
Resultado<Valor> ler(std::string_view texto);
/// As `ler`, but of a top-level object only the members whose key `construir` accepts are
/// built; the others are checked and keep only their `bruto` bytes.
Resultado<Valor> lerMembros(std::string_view texto, const std::function<bool(std::string_view chave)>& construir);
/// Checks that `texto` is exactly one JSON value, as `ler` would, without building it.
Resultado<void> validar(std::string_view texto);

/// Maps the members of a JSON object to the fields of a record.
class Campos {
 public:
  using Leitor = std::function<Resultado<void>(const Valor&)>;

  Campos& texto(std::string key, std::string* destino);
  /// A number written without fraction or exponent, in int64 range.
  Campos& inteiro(std::string key, std::int64_t* destino);
  Campos& booleano(std::string key, bool* destino);
  /// Exact bytes of the value. Unlike the other fields, a null is kept (as "null"), so a
  /// present null can be told from an absent key.
  Campos& bruto(std::string key, std::string* destino);
  /// Custom field (lists, nested records): `ler` is called with the non-null value.
  Campos& valor(std::string key, Leitor ler);
  /// Receives the number of items of a list and its first items, built.
  using LeitorLista = std::function<Resultado<void>(std::size_t total, std::vector<Valor>&& primeiros)>;
  /// A list of which only the first `maximo` items are built; the rest are checked and
  /// counted. `ler` is called with the non-null value (again for a repeated key).
  Campos& lista(std::string key, std::size_t maximo, LeitorLista ler);

  /// Applies the object `v` to the registered fields. A null `v` changes nothing;
  /// anything else that is not an object is an error.
  Resultado<void> aplicar(const Valor& v) const;

 private:
  struct Campo {
    std::string chave;
    Leitor ler;
    bool arvore = true;  ///< needs the parsed value, not only its bytes
  };
  /// The field a member key goes to: exact match first, else ignoring case; or nullptr.
  const Campo* escolher(std::string_view chave) const;
  friend Resultado<void> decodificar(std::string_view texto, const Campos& campos);
  std::vector<Campo> campos_;
};

/// ler + aplicar in one step; members that go to no field or to a raw field are only
/// checked, not built.
Resultado<void> decodificar(std::string_view texto, const Campos& campos);

}  // namespace kov::json
