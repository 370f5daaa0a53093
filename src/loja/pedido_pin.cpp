// The store's PIN and password prompts over a dialog runner: the runner's answer is
// handed on as the store's, the secret moved, never copied.
#include "loja/pedido_pin.h"

#include <utility>

namespace kov {
namespace {

// The runner's notice, held for as long as the store keeps its own.
class AvisoDoPedido final : public certstore::OpenNotice {
 public:
  explicit AvisoDoPedido(std::unique_ptr<AvisoAberto> aviso) : aviso_(std::move(aviso)) {}

 private:
  std::unique_ptr<AvisoAberto> aviso_;
};

}  // namespace

certstore::SecretAnswer PedidoPin::AskSecret(const std::string& title, const std::string& text) {
  RespostaSegredo r = executor_.PedirSegredo(title, text);
  certstore::SecretAnswer a;
  switch (r.estado) {
    case RespostaSegredo::Estado::Digitado:
      a.state = certstore::SecretAnswer::State::Typed;
      a.value = std::move(r.valor);
      break;
    case RespostaSegredo::Estado::Cancelado:
      a.state = certstore::SecretAnswer::State::Cancelled;
      break;
    case RespostaSegredo::Estado::Indisponivel:
      a.state = certstore::SecretAnswer::State::Unavailable;
      break;
  }
  return a;
}

std::unique_ptr<certstore::OpenNotice> PedidoPin::ShowNotice(const std::string& title, const std::string& text) {
  auto aviso = executor_.AbrirAviso(title, text);
  if (!aviso) return nullptr;
  return std::make_unique<AvisoDoPedido>(std::move(aviso));
}

bool PedidoPin::Available() { return executor_.Disponivel(); }

}  // namespace kov
