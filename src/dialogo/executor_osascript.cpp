#include "dialogo/executor_osascript.h"

#include <unistd.h>

#include <initializer_list>
#include <utility>

#include "comum/utf8.h"
#include "dialogo/executor_comum.h"
#include "dialogo/processo.h"

namespace kov {
namespace {

/// "-e" and a script line for each line, then the title and the text as items 1 and 2 of
/// the script's argument list. Labels and the icon are fixed words of this program and go
/// into the script as they are; outside text never does.
std::vector<std::string> argumentos(const std::vector<std::string>& linhas, const std::string& titulo,
                                    const std::string& texto) {
  std::vector<std::string> args;
  for (const std::string& l : linhas) {
    args.emplace_back("-e");
    args.push_back(l);
  }
  args.push_back(titulo);
  args.push_back(texto);
  return args;
}

/// The script of one dialog: the runner brought to the front so the dialog shows above the
/// browser window, the dialog `como` with the title and the text of the arguments (closed
/// unanswered after the runners' limit), then `resposta`, the lines that turn it into output.
std::vector<std::string> roteiro(const std::string& como, std::initializer_list<std::string> resposta) {
  std::vector<std::string> linhas = {
      "on run argv",
      "activate",
      "set r to display dialog (item 2 of argv) with title (item 1 of argv) " + como + " giving up after " +
          std::to_string(executor::segundosLimite),
  };
  linhas.insert(linhas.end(), resposta);
  linhas.emplace_back("end run");
  return linhas;
}

processo::Opcoes opcoesDe(const std::vector<std::string>& ambiente, const CanalVigiado* canal) {
  processo::Opcoes o;
  o.ambienteExtra = ambiente;
  o.canal = canal;
  return o;
}

std::string listaDeBotoes(const std::vector<std::string>& botoes) {
  std::string s = "{\"";
  for (std::size_t i = 0; i < botoes.size(); ++i) {
    if (i > 0) s += "\", \"";
    s += botoes[i];
  }
  return s + "\"}";
}

}  // namespace

ExecutorOsascript::ExecutorOsascript(std::string programa, std::vector<std::string> ambienteExtra)
    : programa_(std::move(programa)), ambienteExtra_(std::move(ambienteExtra)) {}

RespostaDialogo ExecutorOsascript::Mostrar(const std::string& titulo, const std::string& texto,
                                           const std::vector<std::string>& botoes,
                                           const std::string& padrao, const std::string& icone) {
  const std::vector<std::string> linhas =
      roteiro("buttons " + listaDeBotoes(botoes) + " default button \"" + padrao + "\" with icon " + icone,
              {"if gave up of r then return \"\"", "return button returned of r"});
  processo::Execucao e = processo::executar(programa_, argumentos(linhas, titulo, texto), opcoesDe(ambienteExtra_, Canal()));
  if (!e.SaiuCom(0)) return {};
  return {utf8::aparar(e.saida), true};
}

RespostaSegredo ExecutorOsascript::PedirSegredo(const std::string& titulo, const std::string& texto) {
  // The answer ends in a line feed and "1" when OK was clicked, so an empty entry and a
  // cancelled dialog ("0") stay apart without looking inside the typed text.
  const std::vector<std::string> linhas =
      roteiro("default answer \"\" with hidden answer buttons {\"Cancelar\", \"OK\"} default button \"OK\" with icon note",
              {"if gave up of r or button returned of r is not \"OK\" then return \"0\"",
               "return (text returned of r) & linefeed & \"1\""});
  processo::ExecucaoSegredo e =
      processo::executarSegredo(programa_, argumentos(linhas, titulo, texto), opcoesDe(ambienteExtra_, Canal()));
  RespostaSegredo r;
  if (!e.SaiuCom(0)) {
    r.estado = RespostaSegredo::Estado::Indisponivel;
    return r;
  }
  Segredo& s = e.saida;
  auto ultimo = [&s]() { return s.dados()[s.tamanho() - 1]; };
  if (!s.vazio() && ultimo() == '\n') s.removerFinal();
  if (!e.excedeu && s.tamanho() >= 2 && ultimo() == '1' && s.dados()[s.tamanho() - 2] == '\n') {
    s.removerFinal();
    s.removerFinal();
    r.estado = RespostaSegredo::Estado::Digitado;
    r.valor = std::move(s);
    return r;
  }
  s.limpar();
  r.estado = RespostaSegredo::Estado::Cancelado;
  return r;
}

bool ExecutorOsascript::Disponivel() { return ::access(programa_.c_str(), X_OK) == 0; }

}  // namespace kov
