#pragma once
/// A real PC/SC card stack for tests: pcscd with the vpcd reader driver in a private mount
/// and network namespace, OpenSC as the only module p11-kit registers there, and virtual
/// CAC cards (cartao-virtual, over libcacard) put into and pulled out of its reader.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "apoio/fabrica_certificados.h"
#include "apoio_pkcs11.h"

namespace kov::teste {

/// The card program as built.
inline constexpr const char* kCartaoVirtual = KOV_CARTAO_VIRTUAL;

/// pcscd of its own. Inside its namespaces /run (or /run/pcscd where it exists) is a
/// fresh tmpfs, loopback is up and no other pcscd can hold vpcd's port, and p11-kit's
/// system module folder holds only OpenSC's registration. Nothing outside changes.
class LeitorVirtual {
 public:
  LeitorVirtual();
  ~LeitorVirtual();
  LeitorVirtual(const LeitorVirtual&) = delete;
  LeitorVirtual& operator=(const LeitorVirtual&) = delete;

  /// Empty when the stack runs; otherwise why it cannot here (tests then skip).
  const std::string& indisponivel() const { return indisponivel_; }
  /// The command line that runs `argv` (absolute program path) inside the namespaces.
  std::vector<std::string> dentro(const std::vector<std::string>& argv) const;
  /// Whether pcscd sees a card in the reader.
  bool comCartao() const;
  /// Waits at most `limite` until pcscd sees a card (or none); gives whether it did.
  bool esperar(bool presente, std::chrono::milliseconds limite) const;
  const std::filesystem::path& pasta() const { return pasta_.caminho(); }

 private:
  PastaTemp pasta_;
  pid_t pcscd_ = -1;
  std::string indisponivel_;
};

/// How a card behaves once in the reader.
struct ComportamentoCartao {
  int atrasoApduMs = 0;         ///< time the card takes for each command
  int retirarNaAssinatura = 0;  ///< the n-th signature command pulls the card (0: never)
  int tentativas = 3;           ///< wrong PINs before the card blocks it
};

/// A card holding `identidades` (certificate and RSA key each) behind `pin`. Each
/// insertion starts a fresh card: powered up, logged out, its PIN counter full.
class CartaoVirtual {
 public:
  CartaoVirtual(const LeitorVirtual& leitor, const std::vector<const CertTeste*>& identidades, const std::string& pin);
  ~CartaoVirtual();
  CartaoVirtual(const CartaoVirtual&) = delete;
  CartaoVirtual& operator=(const CartaoVirtual&) = delete;

  /// Puts the card into the reader and waits until pcscd sees it; gives whether it did.
  bool inserir(const ComportamentoCartao& c = {});
  /// Pulls the card out and waits until pcscd sees the reader empty; gives whether it did.
  bool retirar();
  /// Whether the card is still in (false once it pulled itself out).
  bool noLeitor() const;
  /// What the card saw, one line each: "inserido", "pin certo", "pin errado",
  /// "pin bloqueado", "assinatura <n>", "retirado na assinatura <n>".
  std::vector<std::string> registro() const;
  /// How many lines of the record begin with `prefixo`.
  int contar(std::string_view prefixo) const;

 private:
  const LeitorVirtual& leitor_;
  BancoNSS banco_;
  std::vector<std::string> apelidos_;
  std::filesystem::path registro_;
  pid_t pid_ = -1;
};

}  // namespace kov::teste
