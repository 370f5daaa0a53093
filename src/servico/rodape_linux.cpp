// On Linux the host itself asks for the PIN or the database password, right after the
// confirmation (its own dialog, or the reader's keypad).
#include "servico/rodape.h"

namespace kov {

std::string_view avisoDeSenhaNoRodape() { return "Se o certificado tiver senha ou PIN, ela será pedida em seguida."; }

}  // namespace kov
