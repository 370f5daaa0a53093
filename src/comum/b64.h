#pragma once
/// Standard Base64 ("+", "/", "=" padding).
#include <string>
#include <string_view>

#include "comum/bytes.h"
#include "comum/erro.h"

namespace kov {
/// Standard padded Base64 of `dados`.
std::string b64(BytesVista dados);
/// Strict decoder: padding required, CR and LF skipped anywhere, every other byte outside
/// the standard alphabet rejected (so the URL-safe "-" and "_" fail). Non-zero bits under
/// the padding are accepted.
Resultado<Bytes> b64Decodificar(std::string_view texto);
}  // namespace kov
