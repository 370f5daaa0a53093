// Key sources on macOS: the keychain search needs no description of its own.
#include <ostream>

#include "diagnostico/diagnostico.h"

namespace kov {

void descreverFontes(std::ostream& saida, certstore::Store&) {
  saida << "Repositório: chaveiro do macOS e tokens do sistema\n\n";
}

}  // namespace kov
