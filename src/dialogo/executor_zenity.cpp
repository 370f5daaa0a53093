#include "dialogo/executor_zenity.h"

#include <utility>

#include "comum/utf8.h"
#include "dialogo/executor_comum.h"
#include "dialogo/processo.h"

namespace kov {
namespace {

const std::string kLimite = "--timeout=" + std::to_string(executor::segundosLimite);

/// zenity exits 1 both for "cancel clicked" and for "could not open the display"; only
/// its complaint on standard error tells them apart. Nothing else is read from it.
bool semTela(const processo::Fim& f) {
  return f.erros.find("cannot open display") != std::string::npos;
}

processo::Opcoes opcoesDe(const std::vector<std::string>& ambiente, const CanalVigiado* canal) {
  processo::Opcoes o;
  o.canal = canal;
  o.ambienteExtra = ambiente;
  o.guardarErros = true;
  return o;
}

}  // namespace

ExecutorZenity::ExecutorZenity(std::string programa, std::vector<std::string> ambienteExtra)
    : programa_(std::move(programa)) {
  // Under a non-UTF-8 locale zenity refuses non-ASCII text outright.
  ambiente_.emplace_back("LC_ALL=C.UTF-8");
  for (std::string& e : ambienteExtra) ambiente_.push_back(std::move(e));
}

RespostaDialogo ExecutorZenity::Mostrar(const std::string& titulo, const std::string& texto,
                                        const std::vector<std::string>& botoes,
                                        const std::string& padrao, const std::string& icone) {
  if (botoes.empty()) return {};
  // Markup off: with it, backslashes are interpreted and a bare "&" makes zenity show
  // its own Yes/No question instead of ours.
  std::vector<std::string> args;
  std::string confirmar, recusar;
  const bool escolha = botoes.size() > 2;
  if (botoes.size() == 1) {
    args = {"--info", "--title=" + titulo, "--text=" + texto, "--no-markup",
            "--ok-label=" + botoes[0], kLimite};
    confirmar = recusar = botoes[0];
  } else if (botoes.size() == 2) {
    // zenity lays out [cancel][ok], the same left-to-right order as the list.
    recusar = botoes[0];
    confirmar = botoes[1];
    args = {"--question", "--title=" + titulo, "--text=" + texto, "--no-markup",
            "--ok-label=" + confirmar, "--cancel-label=" + recusar};
    if (padrao != confirmar) args.emplace_back("--default-cancel");
    // The signing prompts ask for attention; plain confirmations keep zenity's question icon.
    if (icone == "caution") args.emplace_back("--icon-name=dialog-warning");
    args.push_back(kLimite);
  } else {
    args = {"--question", "--switch", "--title=" + titulo, "--text=" + texto, "--no-markup"};
    for (const std::string& b : botoes) args.push_back("--extra-button=" + b);
    args.push_back(kLimite);
  }

  processo::Execucao e = processo::executar(programa_, args, opcoesDe(ambiente_, Canal()));
  if (!e.iniciado || e.porSinal) return {};
  switch (e.codigo) {
    case 0:
      return {escolha ? utf8::aparar(e.saida) : confirmar, true};
    case 1:
      if (semTela(e)) return {};
      // Cancel, Escape or the close box; with extra buttons the clicked label is printed.
      return {escolha ? utf8::aparar(e.saida) : recusar, true};
    case 5:  // closed itself after the time limit
      return {"", true};
    default:
      return {};
  }
}

RespostaSegredo ExecutorZenity::PedirSegredo(const std::string& titulo, const std::string& texto) {
  // The typed text comes back only through the stdout pipe, never argv or environment.
  const std::vector<std::string> args = {
      "--entry", "--hide-text", "--title=" + titulo, "--text=" + texto, "--no-markup",
      "--ok-label=OK", "--cancel-label=Cancelar", kLimite};
  processo::ExecucaoSegredo e = processo::executarSegredo(programa_, args, opcoesDe(ambiente_, Canal()));
  RespostaSegredo r;
  r.estado = RespostaSegredo::Estado::Indisponivel;
  if (!e.iniciado || e.porSinal) return r;
  if (e.codigo == 0) {
    if (e.excedeu) {
      // Longer than any PIN or password we accept: never use a cut-down secret.
      r.estado = RespostaSegredo::Estado::Cancelado;
      return r;
    }
    Segredo& s = e.saida;
    if (!s.vazio() && s.dados()[s.tamanho() - 1] == '\n') s.removerFinal();
    r.estado = RespostaSegredo::Estado::Digitado;
    r.valor = std::move(s);
    return r;
  }
  if ((e.codigo == 1 && !semTela(e)) || e.codigo == 5) r.estado = RespostaSegredo::Estado::Cancelado;
  return r;
}

namespace {
class AvisoZenity final : public AvisoAberto {
 public:
  explicit AvisoZenity(std::unique_ptr<processo::Filho> f) : filho_(std::move(f)) {}

 private:
  std::unique_ptr<processo::Filho> filho_;
};
}  // namespace

std::unique_ptr<AvisoAberto> ExecutorZenity::AbrirAviso(const std::string& titulo, const std::string& texto) {
  const std::vector<std::string> args = {"--info", "--title=" + titulo, "--text=" + texto, "--no-markup", kLimite};
  auto filho = processo::iniciarSemEsperar(programa_, args, opcoesDe(ambiente_, Canal()));
  if (!filho) return nullptr;
  return std::make_unique<AvisoZenity>(std::move(filho));
}

bool ExecutorZenity::Disponivel() {
  return processo::executar(programa_, {"--version"}, opcoesDe(ambiente_, Canal())).SaiuCom(0);
}

}  // namespace kov
