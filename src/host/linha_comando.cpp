#include "host/linha_comando.h"

#include <algorithm>

#include "comum/utf8.h"
#include "host/papeis.h"
#include "host/protocolo.h"
#include "servico/acao.h"

namespace kov::host {
namespace {

constexpr std::string_view prefixoJanela = "--parent-window=";
constexpr const char* tituloAviso = "KOV Assinador";

int valorDigito(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

const std::string_view textoUso =
    "Uso: kov-assinador [comando]\n"
    "\n"
    "O KOV Assinador é iniciado pelo navegador quando um site do KOV PDF pede uma\n"
    "assinatura; não é preciso abri-lo à mão.\n"
    "\n"
    "Comandos:\n"
    "  diagnostico        mostra o que o assinador encontra neste computador\n"
    "  instalar [--silencioso] [--sem-janela] [--sem-extensao] [--extensao ID] [--so-isolados]\n"
    "                     registra o assinador nos navegadores só para este usuário\n"
    "  desinstalar        remove esse registro\n"
    "  versao, --version  mostra a versão\n"
    "  --help             mostra esta ajuda\n"
    "\n"
    "Mais informações: man kov-assinador\n";

std::uint64_t lerJanela(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = utf8::decodificar(s, i);
    if (!utf8::espaco(c)) break;
    i += n;
  }
  s.remove_prefix(i);

  // Collect the literal: an optional base prefix, then every character that may belong
  // to a number of that base (underscores included); validity is judged afterwards.
  int base = 10;
  std::size_t inicioDigitos = 0;
  bool temPrefixo = false;
  if (!s.empty() && s[0] == '0') {
    base = 8;
    inicioDigitos = 1;
    if (s.size() >= 2) {
      switch (s[1]) {
        case 'b': case 'B': base = 2; inicioDigitos = 2; temPrefixo = true; break;
        case 'o': case 'O': base = 8; inicioDigitos = 2; temPrefixo = true; break;
        case 'x': case 'X': base = 16; inicioDigitos = 2; temPrefixo = true; break;
        default: break;
      }
    }
  }
  std::size_t fim = inicioDigitos;
  while (fim < s.size() && (s[fim] == '_' || valorDigito(s[fim]) < base)) ++fim;
  if (fim == 0) return 0;  // not even one character of a number

  std::string_view corpo = s.substr(inicioDigitos, fim - inicioDigitos);
  // A bare "0" is the number zero; a prefix with nothing after it is malformed.
  if (temPrefixo && corpo.empty()) return 0;

  // Underscores: each must sit between two digits, or right after a base prefix.
  bool anteriorDigito = temPrefixo || inicioDigitos == 1;  // the leading 0 of octal counts
  bool anteriorSublinhado = false;
  std::uint64_t valor = 0;
  for (char c : corpo) {
    if (c == '_') {
      if (!anteriorDigito) return 0;
      anteriorDigito = false;
      anteriorSublinhado = true;
      continue;
    }
    const auto d = static_cast<std::uint64_t>(valorDigito(c));
    if (valor > (UINT64_MAX - d) / static_cast<std::uint64_t>(base)) return 0;
    valor = valor * static_cast<std::uint64_t>(base) + d;
    anteriorDigito = true;
    anteriorSublinhado = false;
  }
  if (anteriorSublinhado) return 0;
  return valor;
}

std::uint64_t janelaDosArgumentos(const std::vector<std::string>& args) {
  std::uint64_t janela = 0;
  for (const std::string& a : args) {
    if (a.starts_with(prefixoJanela)) janela = lerJanela(std::string_view(a).substr(prefixoJanela.size()));
  }
  return janela;
}

int executar(const std::vector<std::string>& args, Ambiente& amb) {
  switch (args.empty() ? Papel::Servir : papelDe(args[0])) {
    case Papel::Versao:
      amb.escreverSaida(std::string(versaoAtual) + "\n");
      return 0;
    case Papel::Instalar: {
      std::vector<std::string> resto(args.begin() + 1, args.end());
      // An installer run silently (Windows' /S) starts it so: no window, whatever the outcome.
      const bool semJanela = std::find(resto.begin(), resto.end(), "--sem-janela") != resto.end();
      if (auto r = amb.instalar(resto); !r) {
        const std::string causa = r.error() ? r.error()->Error() : std::string();
        // Also on the terminal, and first: without a display the notice never appears.
        amb.escreverErro("Não foi possível instalar o KOV Assinador: " + causa + "\n");
        if (!semJanela) amb.avisar(tituloAviso, "Não foi possível instalar o KOV Assinador:\n\n" + causa);
        return 1;
      }
      if (semJanela || std::find(resto.begin(), resto.end(), "--silencioso") != resto.end()) return 0;
      amb.avisar(tituloAviso, "KOV Assinador instalado.\n\nFeche e abra o navegador para começar a usar.");
      return 0;
    }
    case Papel::Diagnostico:
      if (amb.diagnostico) return amb.diagnostico();
      break;  // a build without the report serves as host
    case Papel::Ajuda:
      amb.escreverErro(textoUso);
      return 2;
    case Papel::Desinstalar:
      if (auto r = amb.desinstalar(); !r) {
        amb.escreverErro((r.error() ? r.error()->Error() : std::string()) + "\n");
        return 1;
      }
      return 0;
    case Papel::Retransmitido:
      // The entry program takes the relay's connection and hands over an ordinary host.
      amb.escreverErro(textoUso);
      return 2;
    case Papel::Servir:
      break;
  }

  // Otherwise the host would wait, silent, for binary frames that a person cannot type.
  if (amb.entradaTerminal && amb.entradaTerminal()) {
    amb.escreverErro(textoUso);
    return 2;
  }

  const std::uint64_t janelaPai = janelaDosArgumentos(args);
  std::unique_ptr<Loja> loja = amb.novaLoja();
  if (amb.aoServir) amb.aoServir();
  atender(*amb.entrada, *amb.saida, *loja, janelaPai, amb.encerrar, amb.pendente ? &*amb.pendente : nullptr);
  if (amb.fimDaEntrada) amb.fimDaEntrada();
  return 0;
}

}  // namespace kov::host
