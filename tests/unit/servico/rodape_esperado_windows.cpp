// On Windows the system asks for the PIN: the footer says so.
#include "rodape_esperado.h"

namespace kov::teste {
const char* const kAvisoDeSenhaEsperado = "Se o certificado tiver senha ou PIN, o Windows vai pedir em seguida.";
}
