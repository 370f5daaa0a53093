#pragma once
/// Turns a store's signing error into the user message and code of the answer.
#include <cstdint>
#include <string>
#include <utility>

#include "comum/erro.h"
#include "servico/acao.h"

namespace kov {

/// (code, message) of a Windows cryptography / smart-card code; empty code when unknown.
std::pair<std::string, std::string> classificarErroWindows(std::uint32_t codigo);
/// Failure result for a signing error: its own classification, then its Windows code,
/// then the generic "O certificado não assinou: <text>" with code "assinatura".
ResultadoAcao erroDeAssinatura(const Erro& e);

}  // namespace kov
