#pragma once
/// The part of the confirmation footer that depends on the platform: who asks for the
/// certificate's password or PIN once "Assinar" is clicked.
#include <string_view>

namespace kov {

/// Last line of the confirmation footer (single document and batch alike), without a
/// final line break. One definition per platform (rodape_<platform>.cpp).
std::string_view avisoDeSenhaNoRodape();

}  // namespace kov
