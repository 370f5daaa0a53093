// JSON reader: parses one text into values (or only checks it), and maps an object's
// members to the fields of a record.
#include "comum/json_leitor.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "comum/utf8.h"

namespace kov::json {
namespace {

// Containers at depths 0 through 999 are accepted and the one at depth 1000 is refused, so at most
// a thousand levels nest and the recursion through valor stays bounded.
constexpr int kProfundidadeMaxima = 1000;

// Names a type in JSON's own words for error messages; the final return serves only a value
// outside the enumeration.
const char* nomeTipo(Tipo t) {
  switch (t) {
    case Tipo::Nulo: return "null";
    case Tipo::Booleano: return "boolean";
    case Tipo::Numero: return "number";
    case Tipo::Texto: return "string";
    case Tipo::Lista: return "array";
    case Tipo::Objeto: return "object";
  }
  return "value";
}

// Printable ASCII is shown quoted, as in 'x'; any other byte by its hex value, as in byte 0x0A for
// a newline.
std::string descreverByte(unsigned char c) {
  char buf[16];
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
  }
  return buf;
}

inline bool espaco(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool digito(unsigned char c) { return c >= '0' && c <= '9'; }

// Value of one hex digit in either case, or -1, which callers use to stop or to fail.
int hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Recursive-descent reader over one text. Depth is bounded, so the recursion is too.
/// Values can be read without being built (only checked, with `tipo` and `bruto` set),
/// which is how members that nobody will look at are passed over.
class Analisador {
 public:
  /// Decides, for each member of a top-level object, whether its value is built.
  using Seletor = std::function<bool(std::string_view chave)>;

  explicit Analisador(std::string_view s) : s_(s) {}

  // The selector is stored before reading because objeto consults it at depth 0. After the value
  // only white space may follow: "1 2" fails at offset 2 on '2'. With construir false nothing is
  // built, yet tipo and bruto are still set.
  Resultado<Valor> executar(bool construir, const Seletor* seletor = nullptr) {
    seletor_ = seletor;
    espacos();
    Valor v;
    if (!valor(v, 0, construir)) return falha(std::move(erro_));
    espacos();
    if (p_ < s_.size()) {
      return falha("json: invalid character " + descreverByte(byte()) + " after top-level value at offset " +
                   std::to_string(p_));
    }
    return v;
  }

  /// Reads a text that is one list: builds its first `maximo` items into `primeiros` and
  /// only checks the others; gives the number of items.
  Resultado<std::size_t> itens(std::size_t maximo, std::vector<Valor>& primeiros) {
    espacos();
    if (p_ >= s_.size() || byte() != '[') {
      inesperado("looking for beginning of array");
      return falha(std::move(erro_));
    }
    ++p_;
    espacos();
    // An empty list gives zero without touching primeiros.
    std::size_t n = 0;
    if (p_ < s_.size() && byte() == ']') {
      ++p_;
      return n;
    }
    while (true) {
      espacos();
      // Items past maximo are still checked in full, so a malformed tail fails the whole read;
      // only their building is skipped. With maximo 2, [1,2,3] builds two items and gives 3. Items
      // sit at depth 1 because this list is the outermost value.
      if (n < maximo) {
        primeiros.emplace_back();
        if (!valor(primeiros.back(), 1, true)) return falha(std::move(erro_));
      } else {
        Valor descartado;
        if (!valor(descartado, 1, false)) return falha(std::move(erro_));
      }
      ++n;
      espacos();
      if (p_ < s_.size() && byte() == ',') {
        ++p_;
        continue;
      }
      if (p_ < s_.size() && byte() == ']') {
        ++p_;
        return n;
      }
      inesperado("after array element");
      return falha(std::move(erro_));
    }
  }

 private:
  // Reads without a bounds check; every caller first tests p_ < s_.size().
  unsigned char byte() const { return static_cast<unsigned char>(s_[p_]); }

  void espacos() {
    while (p_ < s_.size() && espaco(byte())) ++p_;
  }

  // Stores the message under the json: prefix and returns false, so a caller can return its result
  // directly.
  bool falhar(std::string msg) {
    erro_ = "json: " + std::move(msg);
    return false;
  }

  /// Error for the byte at the current position (or for the end of the text).
  bool inesperado(const char* contexto) {
    if (p_ >= s_.size()) return falhar("unexpected end of input");
    return falhar("invalid character " + descreverByte(byte()) + " " + contexto + " at offset " +
                  std::to_string(p_));
  }

  bool valor(Valor& v, int prof, bool construir) {
    if (p_ >= s_.size()) return inesperado("looking for beginning of value");
    // Kept so that bruto covers exactly this value's bytes, whatever its type.
    const std::size_t inicio = p_;
    switch (byte()) {
      case '{':
        if (!objeto(v, prof, construir)) return false;
        break;
      case '[':
        if (!lista(v, prof, construir)) return false;
        break;
      case '"':
        v.tipo = Tipo::Texto;
        // A string is always checked; its text is decoded only when building.
        if (!texto(construir ? &v.texto : nullptr)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        v.tipo = Tipo::Booleano;
        v.booleano = true;
        break;
      case 'f':
        if (!literal("false")) return false;
        v.tipo = Tipo::Booleano;
        break;
      case 'n':
        if (!literal("null")) return false;
        v.tipo = Tipo::Nulo;
        break;
      default:
        // Anything else must open a number, that is, a minus sign or a digit.
        if (byte() != '-' && !digito(byte())) return inesperado("looking for beginning of value");
        if (!numero()) return false;
        v.tipo = Tipo::Numero;
        // A number keeps its literal text, not a converted value, so Campos::inteiro can judge its
        // form and range later.
        if (construir) v.texto.assign(s_.substr(inicio, p_ - inicio));
        break;
    }
    // bruto views the input text, so it is valid only while the text given to Analisador lives. It
    // is set even when nothing else was built.
    v.bruto = s_.substr(inicio, p_ - inicio);
    return true;
  }

  bool objeto(Valor& v, int prof, bool construir) {
    if (prof >= kProfundidadeMaxima) return falhar("nesting deeper than 1000 levels");
    v.tipo = Tipo::Objeto;
    // Only the members of the outermost object are offered to the selector.
    const Seletor* seletor = prof == 0 ? seletor_ : nullptr;
    ++p_;
    espacos();
    if (p_ < s_.size() && byte() == '}') {
      ++p_;
      return true;
    }
    std::string chave;
    while (true) {
      espacos();
      if (p_ >= s_.size() || byte() != '"') return inesperado("looking for beginning of object key string");
      chave.clear();
      // The key is decoded only when building, since only then do the selector and membros need
      // it.
      if (!texto(construir ? &chave : nullptr)) return false;
      espacos();
      if (p_ >= s_.size() || byte() != ':') return inesperado("after object key");
      ++p_;
      espacos();
      if (construir) {
        // Without a selector every member is built. A member the selector declines is only
        // checked, yet it still gets an entry with tipo and bruto.
        const bool construirMembro = !seletor || (*seletor)(chave);
        // Duplicate keys each get their own entry, in reading order.
        v.membros.emplace_back(std::move(chave), Valor{});
        if (!valor(v.membros.back().second, prof + 1, construirMembro)) return false;
      } else {
        Valor descartado;
        if (!valor(descartado, prof + 1, false)) return false;
      }
      espacos();
      if (p_ >= s_.size()) return inesperado("after object key:value pair");
      if (byte() == ',') {
        ++p_;
        continue;
      }
      if (byte() == '}') {
        ++p_;
        return true;
      }
      return inesperado("after object key:value pair");
    }
  }

  bool lista(Valor& v, int prof, bool construir) {
    // Same depth rule as objeto.
    if (prof >= kProfundidadeMaxima) return falhar("nesting deeper than 1000 levels");
    v.tipo = Tipo::Lista;
    ++p_;
    espacos();
    if (p_ < s_.size() && byte() == ']') {
      ++p_;
      return true;
    }
    while (true) {
      espacos();
      if (construir) {
        v.itens.emplace_back();
        if (!valor(v.itens.back(), prof + 1, true)) return false;
      } else {
        Valor descartado;
        if (!valor(descartado, prof + 1, false)) return false;
      }
      espacos();
      if (p_ >= s_.size()) return inesperado("after array element");
      if (byte() == ',') {
        ++p_;
        continue;
      }
      if (byte() == ']') {
        ++p_;
        return true;
      }
      return inesperado("after array element");
    }
  }

  // Matches byte by byte: "tru" at the end of the text fails as an unexpected end of input, "trux"
  // fails at the x.
  bool literal(std::string_view palavra) {
    for (char esperado : palavra) {
      if (p_ >= s_.size() || s_[p_] != esperado) return inesperado("in literal");
      ++p_;
    }
    return true;
  }

  // Follows the JSON number grammar without converting: an optional minus, then a lone 0 or
  // digits, an optional fraction and an optional exponent. A top-level "01" reads only the 0, and
  // executar then fails on the '1'.
  bool numero() {
    if (byte() == '-') ++p_;
    // A minus sign must be followed by a digit.
    if (p_ >= s_.size()) return inesperado("in numeric literal");
    if (byte() == '0') {
      ++p_;
    } else if (digito(byte())) {
      while (p_ < s_.size() && digito(byte())) ++p_;
    } else {
      return inesperado("in numeric literal");
    }
    if (p_ < s_.size() && byte() == '.') {
      ++p_;
      if (p_ >= s_.size() || !digito(byte())) return inesperado("after decimal point in numeric literal");
      while (p_ < s_.size() && digito(byte())) ++p_;
    }
    if (p_ < s_.size() && (byte() == 'e' || byte() == 'E')) {
      ++p_;
      if (p_ < s_.size() && (byte() == '+' || byte() == '-')) ++p_;
      if (p_ >= s_.size() || !digito(byte())) return inesperado("in exponent of numeric literal");
      while (p_ < s_.size() && digito(byte())) ++p_;
    }
    return true;
  }

  /// Four hex digits at `q`, or -1.
  int hex4(std::size_t q) const {
    // Fails when fewer than four bytes remain, so no read goes past the text.
    if (q + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex(static_cast<unsigned char>(s_[q + k]));
      if (h < 0) return -1;
      // Accumulates the digits big-endian: "00e9" gives 0xE9, which is 233.
      v = (v << 4) | h;
    }
    return v;
  }

  /// Reads a string literal starting at the opening quote; appends its decoded text to
  /// `saida` unless that is null (then the literal is only checked).
  bool texto(std::string* saida) {
    ++p_;
    const std::size_t n = s_.size();
    while (true) {
      const std::size_t ini = p_;
      // A run of ordinary ASCII is copied in one append rather than byte by byte.
      while (p_ < n) {
        const unsigned char c = byte();
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      if (saida) saida->append(s_.data() + ini, p_ - ini);
      // The text ended before the closing quote.
      if (p_ >= n) return inesperado("in string literal");
      const unsigned char c = byte();
      if (c == '"') {
        ++p_;
        return true;
      }
      // A raw control byte may not appear inside a string.
      if (c < 0x20) return inesperado("in string literal");
      if (c >= 0x80) {
        if (!saida) {
          ++p_;  // any byte at or above 0x80 is acceptable; only its decoding differs
          continue;
        }
        // The byte here is at or above 0x80, so a length of 1 can only mean an invalid byte; a
        // valid sequence is copied whole.
        auto [cp, k] = utf8::decodificar(s_, p_);
        if (k == 1) {
          *saida += "\xEF\xBF\xBD";  // each invalid byte becomes U+FFFD
        } else {
          saida->append(s_.data() + p_, k);
        }
        p_ += k;
        continue;
      }
      // Backslash escape.
      ++p_;
      if (p_ >= n) return inesperado("in string escape code");
      char simples = 0;
      switch (byte()) {
        case '"': simples = '"'; break;
        case '\\': simples = '\\'; break;
        case '/': simples = '/'; break;
        case 'b': simples = '\b'; break;
        case 'f': simples = '\f'; break;
        case 'n': simples = '\n'; break;
        case 'r': simples = '\r'; break;
        case 't': simples = '\t'; break;
        case 'u': {
          // p_ is on the u, and the four digits follow it.
          int cp = hex4(p_ + 1);
          if (cp < 0) {
            ++p_;
            while (p_ < n && hex(byte()) >= 0) ++p_;
            return inesperado("in \\u hexadecimal character escape");
          }
          // p_ now stands on the last hex digit; the ++p_ below moves past it.
          p_ += 4;
          if (cp >= 0xD800 && cp < 0xDC00 && p_ + 2 < n && s_[p_ + 1] == '\\' && s_[p_ + 2] == 'u') {
            const int baixo = hex4(p_ + 3);
            // If the second escape is not a low surrogate it is left unread for the next pass, and
            // the lone first one becomes U+FFFD below.
            if (baixo >= 0xDC00 && baixo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (baixo - 0xDC00);
              p_ += 6;
            }
          }
          // A surrogate that is not part of a pair stands for U+FFFD.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          if (saida) utf8::codificar(static_cast<char32_t>(cp), *saida);
          ++p_;
          continue;
        }
        default:
          return inesperado("in string escape code");
      }
      if (saida) *saida += simples;
      ++p_;
    }
  }

  // Viewed, not copied: the text must outlive the reader and every bruto it produced.
  std::string_view s_;
  // Offset of the next unread byte.
  std::size_t p_ = 0;
  // Message of the failure that stopped the read.
  std::string erro_;
  // Set by executar; only objeto at depth 0 consults it.
  const Seletor* seletor_ = nullptr;
};

// The message names the actual type, the expected kind and the key, as in json: cannot read string
// into integer field "n".
Erro erroDeTipo(const Valor& v, const char* esperado, const std::string& chave) {
  return novoErro(std::string("json: cannot read ") + nomeTipo(v.tipo) + " into " + esperado + " field \"" +
                  chave + "\"");
}

}  // namespace

// Searches from the end, so with duplicate keys the last one wins; an absent key gives nullptr.
const Valor* Valor::membro(std::string_view chave) const {
  for (auto it = membros.rbegin(); it != membros.rend(); ++it) {
    if (it->first == chave) return &it->second;
  }
  return nullptr;
}

Resultado<Valor> ler(std::string_view texto) { return Analisador(texto).executar(true); }

Resultado<Valor> lerMembros(std::string_view texto, const std::function<bool(std::string_view chave)>& construir) {
  // The copy lives on this frame for the whole read, which lets executar keep a pointer to it.
  const Analisador::Seletor seletor = construir;
  return Analisador(texto).executar(true, &seletor);
}

Resultado<void> validar(std::string_view texto) {
  // Only checks, building no text or members.
  auto v = Analisador(texto).executar(false);
  if (!v) return falha(v.error());
  return {};
}

Campos& Campos::texto(std::string key, std::string* destino) {
  // Copied for error messages because key itself is moved into the entry. A null leaves destino as
  // it was, the same as an absent key.
  std::string nome = key;
  campos_.push_back({std::move(key), [destino, nome = std::move(nome)](const Valor& v) -> Resultado<void> {
                       if (v.tipo == Tipo::Nulo) return {};
                       if (v.tipo != Tipo::Texto) return falha(erroDeTipo(v, "text", nome));
                       *destino = v.texto;
                       return {};
                     }});
  return *this;
}

Campos& Campos::inteiro(std::string key, std::int64_t* destino) {
  std::string nome = key;
  campos_.push_back({std::move(key), [destino, nome = std::move(nome)](const Valor& v) -> Resultado<void> {
                       if (v.tipo == Tipo::Nulo) return {};
                       if (v.tipo != Tipo::Numero) return falha(erroDeTipo(v, "integer", nome));
                       const std::string& lit = v.texto;
                       // A fraction or exponent is refused even when the value is whole, as with
                       // 1.0 or 1e3.
                       if (lit.find_first_of(".eE") != std::string::npos) {
                         return falha("json: number " + lit + " is not an integer for field \"" + nome + "\"");
                       }
                       std::int64_t n = 0;
                       // Fails past the int64 range, as with 9223372036854775808, and that is
                       // reported as out of range.
                       auto [fim, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
                       if (ec != std::errc{} || fim != lit.data() + lit.size()) {
                         return falha("json: number " + lit + " is out of range for field \"" + nome + "\"");
                       }
                       *destino = n;
                       return {};
                     }});
  return *this;
}

Campos& Campos::booleano(std::string key, bool* destino) {
  std::string nome = key;
  campos_.push_back({std::move(key), [destino, nome = std::move(nome)](const Valor& v) -> Resultado<void> {
                       if (v.tipo == Tipo::Nulo) return {};
                       if (v.tipo != Tipo::Booleano) return falha(erroDeTipo(v, "boolean", nome));
                       *destino = v.booleano;
                       return {};
                     }});
  return *this;
}

Campos& Campos::bruto(std::string key, std::string* destino) {
  // A raw field keeps whatever value stands there, null included, so that a present
  // null can be told apart from an absent key.
  campos_.push_back({std::move(key),
                     [destino](const Valor& v) -> Resultado<void> {
                       destino->assign(v.bruto);
                       return {};
                     },
                     false});
  return *this;
}

Campos& Campos::lista(std::string key, std::size_t maximo, LeitorLista ler) {
  std::string nome = key;
  // Not built by the reader of the object: the items are built here, only as many as
  // wanted, so a list of a million tiny items costs no more than its bytes.
  campos_.push_back({std::move(key),
                     [maximo, ler = std::move(ler), nome = std::move(nome)](const Valor& v) -> Resultado<void> {
                       if (v.tipo == Tipo::Nulo) return {};
                       if (v.tipo != Tipo::Lista) return falha(erroDeTipo(v, "list", nome));
                       std::vector<Valor> primeiros;
                       // Parses the list a second time from its own bytes, building only the first
                       // maximo items and counting them all.
                       auto n = Analisador(v.bruto).itens(maximo, primeiros);
                       if (!n) return falha(n.error());
                       return ler(*n, std::move(primeiros));
                     },
                     false});
  return *this;
}

Campos& Campos::valor(std::string key, Leitor ler) {
  campos_.push_back({std::move(key), [ler = std::move(ler)](const Valor& v) -> Resultado<void> {
                       if (v.tipo == Tipo::Nulo) return {};
                       return ler(v);
                     }});
  return *this;
}

// An exact match is preferred to one that differs only in case; among equal matches the field
// registered first wins.
const Campos::Campo* Campos::escolher(std::string_view chave) const {
  for (const Campo& c : campos_) {
    if (c.chave == chave) return &c;
  }
  for (const Campo& c : campos_) {
    if (utf8::iguaisSemCaixa(c.chave, chave)) return &c;
  }
  return nullptr;
}

Resultado<void> Campos::aplicar(const Valor& v) const {
  // A null in place of the record sets nothing.
  if (v.tipo == Tipo::Nulo) return {};
  if (v.tipo != Tipo::Objeto) return falha(std::string("json: cannot read ") + nomeTipo(v.tipo) + " into a record");
  // A member named exactly as a field outranks every member that matches it only when
  // case is ignored, wherever they stand: {"origem":…,"ORIGEM":…} keeps the first.
  std::vector<bool> exato(campos_.size(), false);
  // First pass: marks each field that has an exactly named member anywhere in the object.
  for (const auto& [chave, valor] : v.membros) {
    for (std::size_t i = 0; i < campos_.size(); ++i) {
      if (campos_[i].chave == chave) exato[i] = true;
    }
  }
  for (const auto& [chave, valor] : v.membros) {
    const Campo* escolhido = escolher(chave);
    if (!escolhido) continue;
    // Skips a case-only match for a field that has an exact member elsewhere. Members are applied
    // in object order, so a later duplicate overwrites an earlier one's destination.
    if (exato[static_cast<std::size_t>(escolhido - campos_.data())] && escolhido->chave != chave) continue;
    // The first field that fails ends the whole read, and its error is returned.
    if (auto r = escolhido->ler(valor); !r) return r;
  }
  return {};
}

Resultado<void> decodificar(std::string_view texto, const Campos& campos) {
  // Values that no field reads, and values a raw field keeps as bytes, are checked but
  // not built: a request envelope carries a payload of up to a whole frame.
  const Analisador::Seletor seletor = [&campos](std::string_view chave) {
    // Builds only members whose field wants a tree; unknown keys and raw or list fields are only
    // checked.
    const Campos::Campo* c = campos.escolher(chave);
    return c && c->arvore;
  };
  auto v = Analisador(texto).executar(true, &seletor);
  if (!v) return falha(v.error());
  return campos.aplicar(*v);
}

}  // namespace kov::json
