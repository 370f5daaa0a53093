#pragma once
/// The store's PIN and password prompts, and its keypad notice, shown through a dialog
/// runner.
#include <memory>
#include <string>

#include "certstore/pin_source.h"
#include "dialogo/dialogo.h"

namespace kov {

/// Answers the store's requests for secrets with `executor`'s dialogs.
class PedidoPin final : public certstore::PinSource {
 public:
  explicit PedidoPin(ExecutorDialogo& executor) : executor_(executor) {}

  certstore::SecretAnswer AskSecret(const std::string& title, const std::string& text) override;
  std::unique_ptr<certstore::OpenNotice> ShowNotice(const std::string& title, const std::string& text) override;
  bool Available() override;

 private:
  ExecutorDialogo& executor_;
};

}  // namespace kov
