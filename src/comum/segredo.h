#pragma once
/// A secret (PIN or password) held in one buffer and wiped when it goes.
#include <cstddef>
#include <string_view>
#include <vector>

namespace kov {

class Segredo {
 public:
  Segredo() = default;
  ~Segredo() { limpar(); }
  Segredo(const Segredo&) = delete;
  Segredo& operator=(const Segredo&) = delete;
  Segredo(Segredo&& o) noexcept : dados_(std::move(o.dados_)) { o.dados_.clear(); }
  Segredo& operator=(Segredo&& o) noexcept {
    if (this != &o) {
      limpar();
      dados_ = std::move(o.dados_);
      o.dados_.clear();
    }
    return *this;
  }
  /// Reserves room up front so appending never reallocates (no stray copies).
  void reservar(std::size_t n) { dados_.reserve(n); }
  void acrescentar(char c) { dados_.push_back(c); }
  void removerFinal() {
    if (!dados_.empty()) {
      dados_.back() = 0;
      dados_.pop_back();
    }
  }
  const char* dados() const { return dados_.data(); }
  std::size_t tamanho() const { return dados_.size(); }
  bool vazio() const { return dados_.empty(); }
  void limpar() {
    volatile char* p = dados_.data();
    for (std::size_t i = 0; i < dados_.size(); ++i) p[i] = 0;
    dados_.clear();
  }

 private:
  std::vector<char> dados_;
};

}  // namespace kov
