#pragma once
/// Confirmation prompts and the small text routines they are built from.
#include <cstdint>
#include <string>
#include <string_view>

#include "comum/bytes.h"
#include "comum/texto.h"  // textoSeguro

namespace kov {

class Loja;

/// A structured confirmation prompt (plain value).
struct Pergunta {
  std::string Titulo;
  std::string Instrucao;
  std::string Conteudo;
  std::string Destaque;
  std::string Rodape;
  std::string BotaoSim;
  std::string BotaoNao;

  /// The prompt as one plain text (paragraphs joined by a blank line).
  std::string Texto() const;
};

/// Hands the prompt to the store (rich capability when present, else Confirmar).
bool perguntar(Loja& loja, std::uintptr_t janelaPai, const Pergunta& p);
/// Verification code of a digest: "1F8B-00FF", or "?" when shorter than 4 bytes.
std::string CodigoConferencia(BytesVista digest);
/// Label shown for the requesting site.
std::string descreverOrigem(std::string_view origem);

}  // namespace kov
