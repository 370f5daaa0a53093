#include "servico/potencia_modular.h"

#include <algorithm>
#include <cstdint>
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
    // R^2 mod n, doubling 1 (mod n) 128 * words times.
    r2_.assign(n_.size(), 0);
    r2_[0] = 1;
    for (std::size_t i = 0; i < 128 * n_.size(); ++i) {
      const Palavra alto = r2_.back() >> 63;
      for (std::size_t j = r2_.size(); j-- > 1;) r2_[j] = r2_[j] << 1 | r2_[j - 1] >> 63;
      r2_[0] <<= 1;
      if (alto != 0 || maiorOuIgual(r2_, n_)) subtrair(r2_, n_);
    }
  }
  // a * b / R mod n (a, b < n).
  Numero multiplicar(const Numero& a, const Numero& b) {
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
    Numero r(t_.begin(), t_.begin() + static_cast<std::ptrdiff_t>(L));
    if (t_[L] != 0 || maiorOuIgual(r, n_)) subtrair(r, n_);
    return r;
  }
  Numero entrar(const Numero& a) { return multiplicar(a, r2_); }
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
  Montgomery mont(n);
  const Numero bm = mont.entrar(b);
  Numero acc;
  bool comecou = false;  // past the exponent's leading zero bits
  for (std::uint8_t octeto : expoente) {
    for (int i = 7; i >= 0; --i) {
      if (comecou) acc = mont.multiplicar(acc, acc);
      if ((octeto >> i) & 1) {
        acc = comecou ? mont.multiplicar(acc, bm) : bm;
        comecou = true;
      }
    }
  }
  Numero r;
  if (comecou) {
    r = mont.sair(acc);
  } else {
    r.assign(palavras, 0);  // base^0 = 1, which is 0 modulo 1
    r[0] = palavras == 1 && n[0] == 1 ? 0 : 1;
  }
  Bytes saida(modulo.size());
  for (std::size_t i = 0; i < saida.size(); ++i) {
    const std::size_t bit = 8 * (saida.size() - 1 - i);
    saida[i] = static_cast<std::uint8_t>(r[bit / 64] >> (bit % 64));
  }
  return saida;
}

}  // namespace kov
