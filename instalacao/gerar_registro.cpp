// Build-time helper: writes the registration a package installs for every user, with the
// same manifest bytes `instalar` writes, into a staging copy of the file system.
//
//   kov-gerar-registro RAIZ EXECUTAVEL MANIFESTO
//
// EXECUTAVEL is the installed host's absolute path; MANIFESTO the absolute path where the
// one manifest file is installed (the browsers' folders get links to it).
#include <cstdio>
#include <string>

#include "registro/registro.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "uso: %s RAIZ EXECUTAVEL MANIFESTO\n", argc > 0 ? argv[0] : "kov-gerar-registro");
    return 2;
  }
  if (auto r = kov::gerarRegistroSistema(argv[1], argv[2], argv[3]); !r) {
    std::fprintf(stderr, "%s\n", r.error() ? r.error()->Error().c_str() : "falhou");
    return 1;
  }
  return 0;
}
