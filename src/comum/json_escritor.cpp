// JSON writer: builds compact or indented text, escaping strings so that the answer is
// also safe inside HTML and JavaScript source.
#include "comum/json_escritor.h"

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "comum/json_leitor.h"
#include "comum/utf8.h"

namespace kov::json {
namespace {

inline bool espaco(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes below 0x80 that are written as they are inside a string literal.
constexpr std::array<bool, 128> tabelaSegura() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto kSeguro = tabelaSegura();

// Most texts (Base64, hexadecimal, plain ASCII names) need no escape at all: eight bytes
// at a time tell (any byte below 0x20, above 0x7e, or one of " \\ < > &), and they are
// copied whole.
bool semEscape(std::string_view s) {
  constexpr std::uint64_t kUns = ~std::uint64_t{0} / 255;
  constexpr std::uint64_t kAltos = kUns * 0x80;
  auto temZero = [](std::uint64_t v) { return (v - kUns) & ~v & kAltos; };
  std::uint64_t ruim = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    ruim |= ((v - kUns * 0x20) & ~v & kAltos)       // a byte below 0x20 (or at or above 0x80)
            | (((v + kUns * (127 - 0x7e)) | v) & kAltos)  // a byte above 0x7e
            | temZero(v ^ (kUns * '"')) | temZero(v ^ (kUns * '\\')) | temZero(v ^ (kUns * '<')) |
            temZero(v ^ (kUns * '>')) | temZero(v ^ (kUns * '&'));
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    ruim |= static_cast<unsigned>(c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&');
  }
  return ruim == 0;
}

void escapar(std::string& o, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (semEscape(s)) {
    o.reserve(o.size() + s.size() + 2);
    o += '"';
    o += s;
    o += '"';
    return;
  }
  o += '"';
  const std::size_t n = s.size();
  std::size_t i = 0, ini = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSeguro[c]) {
        ++i;
        continue;
      }
      o.append(s.data() + ini, i - ini);
      switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:  // other control characters, and < > & so the text is safe inside HTML
          o += "\\u00";
          o += kHex[c >> 4];
          o += kHex[c & 0xF];
          break;
      }
      ini = ++i;
      continue;
    }
    auto [cp, k] = utf8::decodificar(s, i);
    if (k == 1) {
      o.append(s.data() + ini, i - ini);
      o += "\\ufffd";
      ini = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      o.append(s.data() + ini, i - ini);
      o += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += k;
      ini = i;
      continue;
    }
    i += k;
  }
  o.append(s.data() + ini, n - ini);
  o += '"';
}

/// Appends valid JSON text without its white space, with the string literals escaped as
/// the writer escapes them (escape sequences already present are kept as written).
void compactar(std::string& o, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (espaco(c)) {
      ++i;
      continue;
    }
    std::size_t ini = i;
    if (c != '"') {
      while (i < n && s[i] != '"' && !espaco(static_cast<unsigned char>(s[i]))) ++i;
      o.append(s.data() + ini, i - ini);
      continue;
    }
    ++i;
    while (true) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b == '"') {
        ++i;
        break;
      }
      if (b == '\\') {
        i += s[i + 1] == 'u' ? 6 : 2;
        continue;
      }
      if (b < 0x80) {
        if (kSeguro[b]) {
          ++i;
          continue;
        }
        o.append(s.data() + ini, i - ini);  // only < > & can get here
        o += "\\u00";
        o += kHex[b >> 4];
        o += kHex[b & 0xF];
        ini = ++i;
        continue;
      }
      auto [cp, k] = utf8::decodificar(s, i);
      if (k == 1) {
        o.append(s.data() + ini, i - ini);
        o += "\\ufffd";
        ini = ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        o.append(s.data() + ini, i - ini);
        o += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += k;
        ini = i;
      } else {
        i += k;
      }
    }
    o.append(s.data() + ini, i - ini);
  }
}

}  // namespace

Escritor::Escritor(bool indentado) : indentado_(indentado) {}

void Escritor::reservar(std::size_t n) {
  saida_.reserve(n);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Room this large is a mapping of its own, whose pages each fault when first written;
  // mapped in one call they are made present together. A kernel without the call leaves
  // them to fault one by one.
  constexpr std::size_t kPreencherDesde = 64 * 1024;
  if (n < kPreencherDesde) return;
  static const auto pagina = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(saida_.data());
  const std::uintptr_t inicio = (base + pagina - 1) & ~(pagina - 1);
  const std::uintptr_t fim = (base + saida_.capacity()) & ~(pagina - 1);
  if (fim > inicio) (void)::madvise(reinterpret_cast<void*>(inicio), fim - inicio, MADV_POPULATE_WRITE);
#endif
}

void Escritor::novaLinha() {
  saida_ += '\n';
  saida_.append(2 * pilha_.size(), ' ');
}

void Escritor::antesDeValor() {
  if (depoisDeChave_) {
    depoisDeChave_ = false;
    return;
  }
  if (pilha_.empty()) return;
  Nivel& n = pilha_.back();
  if (n.elementos > 0) saida_ += ',';
  ++n.elementos;
  if (indentado_) novaLinha();
}

Escritor& Escritor::abrir(char c, bool objeto) {
  antesDeValor();
  saida_ += c;
  pilha_.push_back({objeto, 0});
  return *this;
}

Escritor& Escritor::fechar(char c) {
  const bool tinha = !pilha_.empty() && pilha_.back().elementos > 0;
  if (!pilha_.empty()) pilha_.pop_back();
  if (indentado_ && tinha) novaLinha();
  saida_ += c;
  return *this;
}

Escritor& Escritor::abrirObjeto() { return abrir('{', true); }
Escritor& Escritor::fecharObjeto() { return fechar('}'); }
Escritor& Escritor::abrirLista() { return abrir('[', false); }
Escritor& Escritor::fecharLista() { return fechar(']'); }

Escritor& Escritor::chave(std::string_view k) {
  antesDeValor();
  escapar(saida_, k);
  saida_ += indentado_ ? ": " : ":";
  depoisDeChave_ = true;
  return *this;
}

Escritor& Escritor::texto(std::string_view s) {
  antesDeValor();
  escapar(saida_, s);
  return *this;
}

Escritor& Escritor::inteiro(std::int64_t n) {
  antesDeValor();
  char buf[24];
  auto [fim, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  saida_.append(buf, fim);
  return *this;
}

Escritor& Escritor::booleano(bool b) {
  antesDeValor();
  saida_ += b ? "true" : "false";
  return *this;
}

Escritor& Escritor::nulo() {
  antesDeValor();
  saida_ += "null";
  return *this;
}

Escritor& Escritor::valor(const Valor& v) {
  switch (v.tipo) {
    case Tipo::Nulo: return nulo();
    case Tipo::Booleano: return booleano(v.booleano);
    case Tipo::Numero:
      antesDeValor();
      saida_ += v.texto;
      return *this;
    case Tipo::Texto: return texto(v.texto);
    case Tipo::Lista:
      abrirLista();
      for (const Valor& item : v.itens) valor(item);
      return fecharLista();
    case Tipo::Objeto:
      abrirObjeto();
      for (const auto& [k, m] : v.membros) {
        chave(k);
        valor(m);
      }
      return fecharObjeto();
  }
  return *this;
}

Escritor& Escritor::bruto(std::string_view json) {
  if (indentado_) {
    auto v = ler(json);
    if (!v) {
      if (!erro_) erro_ = v.error();
      return nulo();
    }
    return valor(*v);
  }
  if (auto ok = validar(json); !ok) {
    if (!erro_) erro_ = ok.error();
    return nulo();
  }
  antesDeValor();
  compactar(saida_, json);
  return *this;
}

Escritor& Escritor::escrito(std::string_view json) {
  if (indentado_) return bruto(json);
  antesDeValor();
  saida_ += json;
  return *this;
}

std::string citar(std::string_view s) {
  std::string o;
  o.reserve(s.size() + 2);
  escapar(o, s);
  return o;
}

}  // namespace kov::json
