#include "dialogo/executor_taskdialog_windows.h"

#include <windows.h>
#include <commctrl.h>

#include "comum/utf16.h"
#include "dialogo/executor_comum.h"
#include "comum/vigia_canal.h"

namespace kov {
namespace {

using FuncaoTaskDialog = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// Found at run time: only comctl32 version 6 (the one the executable's manifest asks for)
// has it, and a process without it must refuse, not fail to start.
FuncaoTaskDialog taskDialog() {
  static const FuncaoTaskDialog f = [] {
    HMODULE m = ::LoadLibraryW(L"comctl32.dll");
    if (m == nullptr) return FuncaoTaskDialog{};
    // GetProcAddress's generic pointer goes through void* to the function's real type.
    return reinterpret_cast<FuncaoTaskDialog>(reinterpret_cast<void*>(::GetProcAddress(m, "TaskDialogIndirect")));
  }();
  return f;
}

// Brings the dialog in front as far as Windows lets this process: the browser started us
// in the background, and a dialog left behind the browser runs out its time as a refusal.
// Where Windows refuses the foreground, the dialog is still raised above every window once
// and its taskbar button flashes until it is activated.
void trazerParaFrente(HWND janela) {
  ::BringWindowToTop(janela);
  ::SetForegroundWindow(janela);
  if (::GetForegroundWindow() == janela) return;
  constexpr UINT kSemMover = SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW;
  ::SetWindowPos(janela, HWND_TOPMOST, 0, 0, 0, 0, kSemMover);
  ::SetWindowPos(janela, HWND_NOTOPMOST, 0, 0, 0, 0, kSemMover | SWP_NOACTIVATE);
  FLASHWINFO f{sizeof f, janela, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
  ::FlashWindowEx(&f);
}

constexpr int kPrimeiroBotao = 1000;

struct Estado {
  UINT limiteMs;
  bool encerradoPorTempo = false;
  const CanalVigiado* canal = nullptr;
};

HRESULT CALLBACK aoEvento(HWND janela, UINT evento, WPARAM wparam, LPARAM, LONG_PTR dados) {
  auto* estado = reinterpret_cast<Estado*>(dados);
  if (evento == TDN_CREATED) trazerParaFrente(janela);
  if (evento == TDN_TIMER) {
    // Ends the host when the browser has gone: the dialog goes with the process.
    if (estado->canal != nullptr) estado->canal->conferir();
    if (static_cast<UINT>(wparam) >= estado->limiteMs) {
      estado->encerradoPorTempo = true;
      ::SendMessageW(janela, TDM_CLICK_BUTTON, IDCANCEL, 0);
    }
  }
  return S_OK;
}

}  // namespace

RespostaDialogo ExecutorTaskDialog::Mostrar(const std::string& titulo, const std::string& texto,
                                            const std::vector<std::string>& botoes, const std::string& padrao,
                                            const std::string& icone) {
  const FuncaoTaskDialog f = taskDialog();
  if (f == nullptr || botoes.empty()) return {};
  std::vector<std::wstring> rotulos;
  for (const std::string& b : botoes) rotulos.push_back(largo(b));
  std::vector<TASKDIALOG_BUTTON> tabela;
  int padraoId = 0;
  for (std::size_t i = 0; i < botoes.size(); ++i) {
    const int id = kPrimeiroBotao + static_cast<int>(i);
    tabela.push_back({id, rotulos[i].c_str()});
    if (botoes[i] == padrao) padraoId = id;
  }
  const std::wstring tituloW = largo(titulo);
  const std::wstring textoW = largo(texto);
  Estado estado{static_cast<UINT>(executor::segundosLimite) * 1000u, false, Canal()};

  TASKDIALOGCONFIG c{};
  c.cbSize = sizeof c;
  // Escape and the close box give up (an unanswered dialog refuses); no hyperlinks, so
  // the texts are shown as they are.
  c.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_CALLBACK_TIMER | TDF_SIZE_TO_CONTENT;
  // Owned by the browser's window when the browser named one: it stays above it and is
  // centred on it. A handle that names no window (0 from a background page) gives none.
  const HWND dono = reinterpret_cast<HWND>(janelaPai());
  if (dono != nullptr && ::IsWindow(dono)) {
    c.hwndParent = dono;
    c.dwFlags |= TDF_POSITION_RELATIVE_TO_WINDOW;
  }
  c.pszWindowTitle = tituloW.c_str();
  c.pszMainIcon = icone == "caution" ? TD_WARNING_ICON : TD_INFORMATION_ICON;
  c.pszContent = textoW.c_str();
  c.cButtons = static_cast<UINT>(tabela.size());
  c.pButtons = tabela.data();
  c.nDefaultButton = padraoId != 0 ? padraoId : kPrimeiroBotao;
  c.pfCallback = aoEvento;
  c.lpCallbackData = reinterpret_cast<LONG_PTR>(&estado);

  int escolhido = -1;
  // Without a desktop the system answers S_OK with no button (-1): that is no answer.
  if (FAILED(f(&c, &escolhido, nullptr, nullptr))) return {};
  if (escolhido >= kPrimeiroBotao && escolhido < kPrimeiroBotao + static_cast<int>(botoes.size())) {
    return {botoes[static_cast<std::size_t>(escolhido - kPrimeiroBotao)], true};
  }
  if (escolhido == IDCANCEL && !estado.encerradoPorTempo) return {"", true};
  return {};
}

RespostaSegredo ExecutorTaskDialog::PedirSegredo(const std::string&, const std::string&) { return {}; }

bool ExecutorTaskDialog::Disponivel() { return taskDialog() != nullptr; }

}  // namespace kov
