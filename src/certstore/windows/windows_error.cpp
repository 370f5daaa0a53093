/*
 * Formats a failed Windows call as "operation: system text (0xCODE)" and keeps the code readable
 * through CodigoWindows. FormatMessageW allocates the message, which is narrowed and then freed.
 * lastError maps GetLastError to an HRESULT before building the value.
 */
#include "certstore/windows/windows_error.h"

#include <windows.h>

#include <cstdio>

#include "comum/utf16.h"

namespace certstore::windows {

std::string WindowsError::Error() const {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code_,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // With no system text, the result omits that part. Code 0x80004005 with no message gives "op:
  // (0x80004005)".
  std::string systemText = n > 0 && text != nullptr ? kov::estreito(std::wstring_view(text, n)) : std::string();
  ::LocalFree(text);
  // Trims trailing CR, LF, spaces and periods so the hex code follows on the same line.
  while (!systemText.empty() && (systemText.back() == '\n' || systemText.back() == '\r' || systemText.back() == ' ' ||
                              systemText.back() == '.')) {
    systemText.pop_back();
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code_));
  std::string r = operation_ + ": ";
  if (!systemText.empty()) r += systemText + " ";
  return r + "(" + hex + ")";
}

kov::Erro windowsError(std::string operation, std::uint32_t code) {
  return std::make_shared<WindowsError>(std::move(operation), code);
}

kov::Erro lastError(std::string operation) {
  // GetLastError is read first, before any other call can overwrite it. Zero is reported as E_FAIL
  // rather than as success.
  const DWORD e = ::GetLastError();
  // A Win32 error reaches the table as the HRESULT the system would report it as.
  return windowsError(std::move(operation), e == 0 ? 0x80004005u /* E_FAIL */ : static_cast<std::uint32_t>(HRESULT_FROM_WIN32(e)));
}

}  // namespace certstore::windows
