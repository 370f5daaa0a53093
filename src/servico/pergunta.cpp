/*
 * Builds the confirmation prompt and passes it to the store, either as a structured prompt or
 * flattened into a title and plain text. It also makes the short digest code shown in prompts and
 * the label for the requesting origin.
 */
#include "servico/pergunta.h"

#include "servico/loja.h"

namespace kov {

std::string Pergunta::Texto() const {
  std::string t = Instrucao;
  // Empty paragraphs are skipped, so no stray blank lines appear; Instrucao always leads, even
  // when empty.
  for (const std::string* p : {&Conteudo, &Destaque, &Rodape}) {
    if (p->empty()) continue;
    t += "\n\n";
    t += *p;
  }
  return t;
}

bool perguntar(Loja& loja, std::uintptr_t janelaPai, const Pergunta& p) {
  // Stores without the ConfirmadorRico capability get only the title and the flattened text, so
  // button labels are dropped.
  if (auto* rico = dynamic_cast<ConfirmadorRico*>(&loja)) return rico->ConfirmarPergunta(janelaPai, p);
  return loja.Confirmar(janelaPai, p.Titulo, p.Texto());
}

std::string CodigoConferencia(BytesVista digest) {
  if (digest.size() < 4) return "?";
  static constexpr char dig[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(9);
  // Each byte becomes two upper-case hex digits, with '-' before the third byte, giving 9
  // characters.
  for (std::size_t i = 0; i < 4; ++i) {
    if (i == 2) s.push_back('-');
    s.push_back(dig[digest[i] >> 4]);
    s.push_back(dig[digest[i] & 15]);
  }
  return s;
}

std::string descreverOrigem(std::string_view origem) {
  if (origem == "app://kov-pdf-desktop") return "KOV PDF para computador";
  if (origem == "chrome-extension://pjemcagbholkfindjcpgeoamblhkndfi" ||
      origem == "chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi" ||
      origem == "chrome-extension://oidlfkbpcmgjaenhodlbkfpicgmjeahn") {
    return "Extensão KOV PDF (navegador)";
  }
  // Unrecognised origins are shown exactly as received.
  return std::string(origem);
}

}  // namespace kov
