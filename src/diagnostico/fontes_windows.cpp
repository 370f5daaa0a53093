// Key sources on Windows: the user's MY store, and the browsers' registry keys that lead
// to the manifest.
#include <ostream>

#include "diagnostico/diagnostico.h"
#include "registro/registro_windows.h"

namespace kov {

void descreverFontes(std::ostream& saida, certstore::Store&) {
  saida << "Chaves dos navegadores no Registro:\n";
  for (const bool maquina : {false, true}) {
    for (const ChaveNavegador& c : chavesNavegadores(tabelaPadrao(), maquina)) {
      saida << "  " << nomeRaizChave(maquina) << c.chave << ": ";
      if (!c.manifesto) {
        saida << "ausente\n";
      } else {
        saida << "aponta para " << *c.manifesto << "\n";
      }
    }
  }
  saida << "\nRepositório: certificados pessoais do usuário no Windows (MY), com chaves do Windows ou de cartões\n\n";
}

}  // namespace kov
