#pragma once
/// Driving the card-behaviour PKCS#11 module (tests/apoio/cartao) from a test: one copy of
/// the library per card, in the test's own folder, with its configuration and call log.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "apoio/fabrica_certificados.h"

namespace kov::teste {

/// Path of the module as built.
inline constexpr const char* kModuloCartao = KOV_MODULO_CARTAO;

class CartaoTeste {
 public:
  /// Copies the module into `pasta` as lib<nome>.so; the card logs to <nome>.log there.
  explicit CartaoTeste(const std::filesystem::path& pasta, const std::string& nome = "cartao");
  /// Puts an identity on the card: certificate and RSA key written beside the library.
  void identidade(const CertTeste& c, const std::string& idHex = "01");
  /// Sets one configuration line ("pin", "sempre_autenticar", "dormir_C_Sign", ...).
  void opcao(const std::string& nome, const std::string& valor);
  /// Makes presence follow a file: the card is in the slot while the file exists.
  void usarPresenca();
  /// Puts a card with serial `serie` in the slot (usarPresenca first), or takes it out.
  void inserir(const std::string& serie) const;
  void retirar() const;

  const std::filesystem::path& biblioteca() const { return biblioteca_; }
  /// Calls received so far, one line each ("C_Login 1", "C_Sign").
  std::vector<std::string> chamadas() const;
  /// How many calls begin with `prefixo`.
  int contar(std::string_view prefixo) const;
  /// Forgets the calls received so far.
  void limparRegistro() const;

 private:
  void gravar() const;
  std::filesystem::path pasta_;
  std::string nome_;
  std::filesystem::path biblioteca_;
  std::vector<std::pair<std::string, std::string>> opcoes_;
  int identidades_ = 0;
};

}  // namespace kov::teste
