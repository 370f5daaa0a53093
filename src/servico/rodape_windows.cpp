// On Windows the system asks for the PIN itself (its own prompt, or the card middleware's),
// right after the confirmation.
#include "servico/rodape.h"

namespace kov {

std::string_view avisoDeSenhaNoRodape() { return "Se o certificado tiver senha ou PIN, o Windows vai pedir em seguida."; }

}  // namespace kov
