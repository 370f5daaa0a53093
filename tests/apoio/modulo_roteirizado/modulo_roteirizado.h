#pragma once
/// A PKCS#11 module whose every answer is read from a script of bytes, for the store to
/// load by path like any vendor library. When the script runs out every answer is the
/// plain, honest one. A call the store makes out of protocol order aborts the process.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kov::teste::roteirizado {

/// Path of the module file to give the store (the same file for the whole process).
const std::string& caminho();
/// The next answers read `dados`, which the caller keeps alive while they are in use.
void carregar(const std::uint8_t* dados, std::size_t tamanho);
/// The next byte of the script (0 once it has run out), for the caller's own scripted parts.
std::uint8_t byte();
/// Forgets that a slot count no machine has was answered.
void esquecerSlotsDemais();
/// Whether such a slot count was answered since `esquecerSlotsDemais`.
bool slotsDemais();
/// Whether the store kept its side so far: every session it opened closed, every search
/// finished, every successful C_Initialize finalised. Starts afresh for the next run.
bool protocoloCumprido();

}  // namespace kov::teste::roteirizado
