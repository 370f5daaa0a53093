/*
 * Turns a failed Windows call into an error value that keeps its numeric code. The text is built
 * from the operation name, the system's message for the code with trailing punctuation trimmed,
 * and the code in hex. erroUltimo reads the thread's last error instead of taking a code.
 */
#include "certstore/windows/erro_windows.h"

#include <windows.h>

#include <cstdio>

#include "comum/utf16.h"

namespace certstore::windows {

std::string ErroWindows::Error() const {
  wchar_t* texto = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, codigo_,
      0, reinterpret_cast<wchar_t*>(&texto), 0, nullptr);
  std::string sistema = n > 0 && texto != nullptr ? kov::estreito(std::wstring_view(texto, n)) : std::string();
  ::LocalFree(texto);
  // Strips any trailing CR, LF, space or period, so a message ending in ".\r\n" is followed
  // directly by " (0x...)".
  while (!sistema.empty() && (sistema.back() == '\n' || sistema.back() == '\r' || sistema.back() == ' ' ||
                              sistema.back() == '.')) {
    sistema.pop_back();
  }
  char hex[16];
  // %08lX pads to eight upper-case hex digits, so code 5 prints 0x00000005. The ten characters and
  // the terminator fit in 16 bytes.
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(codigo_));
  std::string r = operacao_ + ": ";
  if (!sistema.empty()) r += sistema + " ";
  return r + "(" + hex + ")";
}

kov::Erro erroWindows(std::string operacao, std::uint32_t codigo) {
  return std::make_shared<ErroWindows>(std::move(operacao), codigo);
}

kov::Erro erroUltimo(std::string operacao) {
  // A zero last error becomes E_FAIL, so the error never carries a success code.
  const DWORD e = ::GetLastError();
  // A Win32 error reaches the table as the HRESULT the system would report it as.
  return erroWindows(std::move(operacao), e == 0 ? 0x80004005u /* E_FAIL */ : static_cast<std::uint32_t>(HRESULT_FROM_WIN32(e)));
}

}  // namespace certstore::windows
