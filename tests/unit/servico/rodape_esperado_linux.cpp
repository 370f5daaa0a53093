// On Linux the host asks for the PIN itself: the footer must not send people to Windows.
#include "rodape_esperado.h"

namespace kov::teste {
const char* const kAvisoDeSenhaEsperado = "Se o certificado tiver senha ou PIN, ela será pedida em seguida.";
}
