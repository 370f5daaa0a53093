// The macOS flavour keeps the wording its users have always seen.
#include "servico/rodape.h"

namespace kov {

std::string_view avisoDeSenhaNoRodape() { return "Se o certificado tiver senha ou PIN, o Windows vai pedir em seguida."; }

}  // namespace kov
