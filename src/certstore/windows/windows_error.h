#pragma once
/// Windows cryptography and smart-card failures as error values that carry their code.
#include <cstdint>
#include <string>

#include "comum/erro.h"

namespace certstore::windows {

/// A failed Windows call: its name, its code (an HRESULT, SECURITY_STATUS or Win32
/// error), and the system's text for it.
class WindowsError final : public kov::NoErro, public kov::ComCodigoWindows {
 public:
  WindowsError(std::string operation, std::uint32_t code) : operation_(std::move(operation)), code_(code) {}
  /// "<operation>: <system text> (0x<code>)".
  std::string Error() const override;
  std::uint32_t CodigoWindows() const override { return code_; }

 private:
  std::string operation_;
  std::uint32_t code_;
};

/// A WindowsError for `operation` with `code`.
kov::Erro windowsError(std::string operation, std::uint32_t code);
/// A WindowsError for `operation` with the thread's last error.
kov::Erro lastError(std::string operation);

}  // namespace certstore::windows
