#pragma once
/// The footer's last line each platform must show (one rodape_esperado_<platform>.cpp each).
namespace kov::teste {
extern const char* const kAvisoDeSenhaEsperado;
}
