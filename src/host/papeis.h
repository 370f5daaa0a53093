#pragma once
/// The command line's roles, chosen by the first argument, in one table the start-up
/// executable and the full host both compile. The executable prints the version itself, runs
/// the sandboxed browsers' relay (chosen by its file name, retransmissor.h) and the socket
/// service's first step, and hands every other role but host mode to the full host.
#include <string_view>

namespace kov::host {

/// What the process was started to do.
enum class Papel : unsigned char {
  Servir,
  Versao,
  Instalar,
  Desinstalar,
  Diagnostico,
  Ajuda,
  /// Host mode behind the user's socket service: the connection from a sandboxed
  /// browser's relay is standard input and output, and its first frame is the origin.
  Retransmitido,
};

/// The role named by the first argument (matched byte for byte); host mode for anything
/// else, including no argument at all (the browser's own arguments name no role).
constexpr Papel papelDe(std::string_view primeiro) {
  constexpr struct {
    std::string_view nome;
    Papel papel;
  } papeis[] = {
      {"versao", Papel::Versao},           {"--version", Papel::Versao},  {"instalar", Papel::Instalar},
      {"desinstalar", Papel::Desinstalar}, {"diagnostico", Papel::Diagnostico}, {"--help", Papel::Ajuda},
      {"-h", Papel::Ajuda},                {"--retransmitido", Papel::Retransmitido},
  };
  for (const auto& p : papeis) {
    if (p.nome == primeiro) return p.papel;
  }
  return Papel::Servir;
}

}  // namespace kov::host
