#pragma once
/// Windows cryptography and smart-card failures as error values that carry their code.
#include <cstdint>
#include <string>

#include "comum/erro.h"

namespace certstore::windows {

/// A failed Windows call: its name, its code (an HRESULT, SECURITY_STATUS or Win32
/// error), and the system's text for it.
class ErroWindows final : public kov::NoErro, public kov::ComCodigoWindows {
 public:
  ErroWindows(std::string operacao, std::uint32_t codigo) : operacao_(std::move(operacao)), codigo_(codigo) {}
  /// "<operation>: <system text> (0x<code>)".
  std::string Error() const override;
  std::uint32_t CodigoWindows() const override { return codigo_; }

 private:
  std::string operacao_;
  std::uint32_t codigo_;
};

/// An ErroWindows for `operacao` with `codigo`.
kov::Erro erroWindows(std::string operacao, std::uint32_t codigo);
/// An ErroWindows for `operacao` with the thread's last error.
kov::Erro erroUltimo(std::string operacao);

}  // namespace certstore::windows
