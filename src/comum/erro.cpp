/*
 * Builds the two concrete error nodes behind novoErro, embrulhar and comContexto. One is a leaf
 * that holds only its text. The other keeps its own text and offers its one cause through Unwrap,
 * so that buscar can walk down to it.
 */
#include "comum/erro.h"

namespace kov {
namespace {

class ErroTexto final : public NoErro {
 public:
  explicit ErroTexto(std::string t) : texto_(std::move(t)) {}
  std::string Error() const override { return texto_; }

 private:
  std::string texto_;
};

class ErroEmbrulhado final : public NoErro {
 public:
  ErroEmbrulhado(std::string t, Erro causa) : texto_(std::move(t)), causa_(std::move(causa)) {}
  std::string Error() const override { return texto_; }
  std::vector<Erro> Unwrap() const override {
    if (!causa_) return {};
    return {causa_};
  }

 private:
  std::string texto_;
  Erro causa_;
};

}  // namespace

Erro novoErro(std::string texto) { return std::make_shared<ErroTexto>(std::move(texto)); }

Erro embrulhar(std::string texto, Erro causa) {
  return std::make_shared<ErroEmbrulhado>(std::move(texto), std::move(causa));
}

Erro comContexto(const std::string& prefixo, Erro causa) {
  std::string t = prefixo;
  // With a null cause the text is the prefix alone, with no trailing colon.
  if (causa) t += ": " + causa->Error();
  return embrulhar(std::move(t), std::move(causa));
}

}  // namespace kov
