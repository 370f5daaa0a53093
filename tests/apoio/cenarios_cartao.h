#pragma once
/// The card scenarios, one table for every layer that meets a card: the store over the
/// card-behaviour module (tests/unit/pkcs11), the running host over the same module
/// (tests/unit/caixa_preta) and the running host on the real card stack
/// (tests/unit/cartao_real). A row says how the card behaves and what the person and the
/// card see; each layer runs the rows marked for it and checks what it can observe.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apoio/nomes.h"

namespace kov::teste {

/// The layers a scenario runs at (bits of `CenarioCartao::camadas`).
enum CamadaCartao : unsigned {
  kNoModulo = 1,      ///< the store over the card-behaviour module
  kNoHospedeiro = 2,  ///< the running host over the card-behaviour module
  kNoCartaoReal = 4,  ///< the running host on pcscd with a virtual card
};

/// How the virtual card of the real stack plays the scenario.
struct NoCartaoReal {
  int tentativas = 3;           ///< wrong PINs before the card blocks it
  int retirarNaAssinatura = 0;  ///< the n-th signature command pulls the card (0: never)
  bool pinErrado = false;       ///< the PIN typed is not the card's
};

/// One scenario; printed and named by its `nome` (apoio/nomes.h).
struct CenarioCartao {
  const char* nome;
  unsigned camadas;
  /// Configuration lines of the card-behaviour module.
  std::vector<std::pair<std::string, std::string>> opcoes;
  /// Typed into the store's PIN dialogs, in order (the host types the card's own PIN).
  std::vector<std::string> pins;
  int documentos;
  const char* codigo;          ///< answer code; "" for signatures
  int dialogosPin;             ///< PIN dialogs shown
  const char* textoNoPedido;   ///< part of the PIN dialog's text, or ""
  int avisos;                  ///< PIN-pad notices opened
  int loginsUsuario;           ///< C_Login with CKU_USER
  int loginsContexto;          ///< C_Login with CKU_CONTEXT_SPECIFIC
  const char* textoDoErro;     ///< part of the store's error text, or ""
  NoCartaoReal real = {};
  /// What the host over the card-behaviour module is asked: "assinar_lote" with the
  /// documents, or "assinar" with the one document.
  const char* pedidoNoHospedeiro = "assinar_lote";
};

/// Every scenario.
const std::vector<CenarioCartao>& cenariosCartao();
/// The scenarios marked for `camada`.
std::vector<CenarioCartao> cenariosCartao(CamadaCartao camada);
/// The scenario called `nome` (a missing one is a programming error: aborts).
const CenarioCartao& cenarioCartao(std::string_view nome);

}  // namespace kov::teste
