#include "comum/cripto/potencia_modular.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace kov {
namespace {

using Palavra = std::uint64_t;
using Dupla = unsigned __int128;
using Numero = std::vector<Palavra>;  // little-endian words

// Big-endian octets as `palavras` words (the value must fit).
Numero deOctetos(BytesVista b, std::size_t palavras) {
  Numero r(palavras, 0);
  for (std::size_t i = 0; i < b.size(); ++i) {
    const std::size_t bit = 8 * (b.size() - 1 - i);
    r[bit / 64] |= Palavra{b[i]} << (bit % 64);
  }
  return r;
}

// a >= b, both of the same size.
bool maiorOuIgual(const Numero& a, const Numero& b) {
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

// a -= b (a >= b, or a carries a borrow out of a word above that is dropped).
void subtrair(Numero& a, const Numero& b) {
  Palavra emprestimo = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Dupla d = Dupla{a[i]} - b[i] - emprestimo;
    a[i] = static_cast<Palavra>(d);
    emprestimo = static_cast<Palavra>(d >> 64) & 1;
  }
}

// Montgomery arithmetic modulo an odd n with R = 2^(64 * words).
class Montgomery {
 public:
  explicit Montgomery(Numero n) : n_(std::move(n)), t_(n_.size() + 2) {
    // -n^-1 mod 2^64 by Newton's iteration (each step doubles the correct low bits).
    Palavra inv = 1;
    for (int i = 0; i < 7; ++i) inv *= 2 - n_[0] * inv;
    n0_ = ~inv + 1;
    // R^2 mod n. Doubling (mod n) from the highest power of 2 below n up to R gives R mod n,
    // the Montgomery form of 1; 64 doublings more give that of 2^64; raised to the power
    // `words` by Montgomery products it becomes that of 2^(64 * words) = R, which is R^2.
    std::size_t bits = 64 * n_.size();
    while ((n_[(bits - 1) / 64] >> ((bits - 1) % 64) & 1) == 0) --bits;
    Numero x(n_.size(), 0);
    x[(bits - 1) / 64] = Palavra{1} << ((bits - 1) % 64);
    for (std::size_t i = bits - 1; i < 64 * n_.size() + 64; ++i) dobrar(x);
    Numero r2 = x;  // 2^64 in Montgomery form, to the power `words`
    const std::size_t palavras = n_.size();
    std::size_t topo = 0;
    while ((palavras >> (topo + 1)) != 0) ++topo;
    for (std::size_t i = topo; i-- > 0;) {
      r2 = multiplicar(r2, r2);
      if ((palavras >> i) & 1) r2 = multiplicar(r2, x);
    }
    r2_ = std::move(r2);
  }
  Numero multiplicar(const Numero& a, const Numero& b) {
    Numero r(n_.size());
    multiplicar(a, b, r);
    return r;
  }
  // r = a * b / R mod n (a, b < n; r may be a or b).
  void multiplicar(const Numero& a, const Numero& b, Numero& r) {
    const std::size_t L = n_.size();
    std::fill(t_.begin(), t_.end(), 0);
    for (std::size_t i = 0; i < L; ++i) {
      Palavra c = 0;
      for (std::size_t j = 0; j < L; ++j) {
        const Dupla x = Dupla{a[j]} * b[i] + t_[j] + c;
        t_[j] = static_cast<Palavra>(x);
        c = static_cast<Palavra>(x >> 64);
      }
      Dupla x = Dupla{t_[L]} + c;
      t_[L] = static_cast<Palavra>(x);
      t_[L + 1] = static_cast<Palavra>(x >> 64);
      const Palavra m = t_[0] * n0_;
      x = Dupla{m} * n_[0] + t_[0];
      c = static_cast<Palavra>(x >> 64);
      for (std::size_t j = 1; j < L; ++j) {
        x = Dupla{m} * n_[j] + t_[j] + c;
        t_[j - 1] = static_cast<Palavra>(x);
        c = static_cast<Palavra>(x >> 64);
      }
      x = Dupla{t_[L]} + c;
      t_[L - 1] = static_cast<Palavra>(x);
      t_[L] = t_[L + 1] + static_cast<Palavra>(x >> 64);
    }
    std::copy(t_.begin(), t_.begin() + static_cast<std::ptrdiff_t>(L), r.begin());
    if (t_[L] != 0 || maiorOuIgual(r, n_)) subtrair(r, n_);
  }
  Numero entrar(const Numero& a) { return multiplicar(a, r2_); }
  // a = 2a mod n (a < n).
  void dobrar(Numero& a) const {
    const Palavra alto = a.back() >> 63;
    for (std::size_t j = a.size(); j-- > 1;) a[j] = a[j] << 1 | a[j - 1] >> 63;
    a[0] <<= 1;
    if (alto != 0 || maiorOuIgual(a, n_)) subtrair(a, n_);
  }
  Numero sair(const Numero& a) {
    Numero um(n_.size(), 0);
    um[0] = 1;
    return multiplicar(a, um);
  }

 private:
  Numero n_;
  Numero r2_;
  Numero t_;
  Palavra n0_ = 0;
};

}  // namespace

std::optional<Bytes> potenciaModular(BytesVista base, BytesVista expoente, BytesVista modulo) {
  while (!modulo.empty() && modulo[0] == 0) modulo = modulo.subspan(1);
  if (modulo.empty() || (modulo.back() & 1) == 0) return std::nullopt;
  const std::size_t palavras = (modulo.size() + 7) / 8;
  while (!base.empty() && base[0] == 0) base = base.subspan(1);
  if (base.size() > modulo.size()) return std::nullopt;
  const Numero n = deOctetos(modulo, palavras);
  const Numero b = deOctetos(base, palavras);
  if (maiorOuIgual(b, n)) return std::nullopt;
  if (modulo.size() == 1 && modulo[0] == 1) return Bytes{0};  // everything is 0 modulo 1
  // The context of the last modulus is kept: a batch checks every signature with one key.
  thread_local std::vector<std::uint8_t> ultimoModulo;
  thread_local std::optional<Montgomery> ultimo;
  if (!ultimo || !std::ranges::equal(ultimoModulo, modulo)) {
    ultimo.emplace(n);
    ultimoModulo.assign(modulo.begin(), modulo.end());
  }
  Montgomery& mont = *ultimo;
  const Numero bm = mont.entrar(b);
  Numero acc(palavras);
  bool comecou = false;  // past the exponent's leading zero bits
  for (std::uint8_t octeto : expoente) {
    for (int i = 7; i >= 0; --i) {
      if (comecou) mont.multiplicar(acc, acc, acc);
      if ((octeto >> i) & 1) {
        if (comecou) {
          mont.multiplicar(acc, bm, acc);
        } else {
          acc = bm;
        }
        comecou = true;
      }
    }
  }
  Numero r;
  if (comecou) {
    r = mont.sair(acc);
  } else {
    r.assign(palavras, 0);  // base^0 = 1
    r[0] = 1;
  }
  Bytes saida(modulo.size());
  for (std::size_t i = 0; i < saida.size(); ++i) {
    const std::size_t bit = 8 * (saida.size() - 1 - i);
    saida[i] = static_cast<std::uint8_t>(r[bit / 64] >> (bit % 64));
  }
  return saida;
}

}  // namespace kov
