#include "servico/pergunta.h"

#include <vector>

#include "comum/extensoes.h"
#include "comum/utf8.h"
#include "servico/loja.h"

namespace kov {

std::string Pergunta::Texto() const {
  std::string t = Instrucao;
  for (const std::string* p : {&Conteudo, &Destaque, &Rodape}) {
    if (p->empty()) continue;
    t += "\n\n";
    t += *p;
  }
  return t;
}

bool perguntar(Loja& loja, std::uintptr_t janelaPai, const Pergunta& p) {
  if (auto* rico = dynamic_cast<ConfirmadorRico*>(&loja)) return rico->ConfirmarPergunta(janelaPai, p);
  return loja.Confirmar(janelaPai, p.Titulo, p.Texto());
}

std::string textoSeguro(std::string_view s, std::size_t limite) {
  // Code points are kept alongside their byte offsets so the trim can work on whole
  // code points after the cut.
  std::string saida;
  std::vector<std::size_t> inicios;
  std::vector<char32_t> pontos;
  const std::string limpo = utf8::semControles(s);
  std::size_t i = 0;
  while (i < limpo.size()) {
    auto [cp, n] = utf8::decodificar(limpo, i);
    i += n;
    inicios.push_back(saida.size());
    pontos.push_back(cp);
    utf8::codificar(cp, saida);
    if (saida.size() >= limite) {
      inicios.push_back(saida.size());
      pontos.push_back(U'\u2026');
      utf8::codificar(U'\u2026', saida);
      break;
    }
  }
  std::size_t a = 0;
  std::size_t b = pontos.size();
  while (a < b && utf8::espaco(pontos[a])) ++a;
  while (b > a && utf8::espaco(pontos[b - 1])) --b;
  if (a == b) return "(sem nome)";
  const std::size_t fim = b < inicios.size() ? inicios[b] : saida.size();
  return saida.substr(inicios[a], fim - inicios[a]);
}

std::string CodigoConferencia(BytesVista digest) {
  if (digest.size() < 4) return "?";
  static constexpr char dig[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(9);
  for (std::size_t i = 0; i < 4; ++i) {
    if (i == 2) s.push_back('-');
    s.push_back(dig[digest[i] >> 4]);
    s.push_back(dig[digest[i] & 15]);
  }
  return s;
}

std::string descreverOrigem(std::string_view origem) {
  if (origem == "app://kov-pdf-desktop") return "KOV PDF para computador";
  if (origemDeExtensaoKov(origem)) {
    return "Extensão KOV PDF (navegador)";
  }
  return std::string(origem);
}

}  // namespace kov
