// Test program for the task dialog under a display: shows the confirmation the host shows
// (the runner of the product, through LojaChaveiro) while a stand-in of the browser's window
// is open and in front, and reports, from a second thread, what the dialog window holds
// (every child window's text, and where the confirming button is on the screen), whether
// the browser's window owns it ("dono"), whether it is the foreground window ("frente")
// and the process's DPI awareness ("dpi": 2 is per monitor). With --dono the browser's
// window is handed as the parent, as Chrome's --parent-window does; without, none is.
// Prints "resposta: <true|false>" when the dialog closes.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "comum/utf16.h"
#include "dialogo/executor_taskdialog_windows.h"
#include "loja/loja_chaveiro.h"
#include "servico/pergunta.h"

namespace {

constexpr const wchar_t* kTitulo = L"KOV Assinador - confirmar assinatura";

BOOL CALLBACK filho(HWND h, LPARAM) {
  wchar_t texto[1024];
  const int n = ::GetWindowTextW(h, texto, 1024);
  if (n <= 0 || !::IsWindowVisible(h)) return TRUE;
  const std::string t = kov::estreito(std::wstring_view(texto, static_cast<std::size_t>(n)));
  std::string linha = t;  // one line per window
  for (char& c : linha) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::printf("texto: %s\n", linha.c_str());
  if (t == "Assinar") {
    RECT r;
    ::GetWindowRect(h, &r);
    std::printf("botao: %ld %ld\n", (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  return TRUE;
}

HWND navegador = nullptr;

// The browser's window: a plain top-level window in front, on a thread of its own.
void abrirNavegador(HANDLE pronto) {
  WNDCLASSW c{};
  c.lpfnWndProc = ::DefWindowProcW;
  c.hInstance = ::GetModuleHandleW(nullptr);
  c.lpszClassName = L"NavegadorDeTeste";
  ::RegisterClassW(&c);
  navegador = ::CreateWindowExW(0, c.lpszClassName, L"Navegador de teste", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                800, 600, nullptr, nullptr, c.hInstance, nullptr);
  ::SetForegroundWindow(navegador);
  ::SetEvent(pronto);
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) ::DispatchMessageW(&m);
}

// The thread's DPI awareness (2: per monitor), through functions Windows 7 lacks.
int consciencia() {
  HMODULE u = ::GetModuleHandleW(L"user32.dll");
  using Contexto = void*(WINAPI*)();
  using Consciencia = int(WINAPI*)(void*);
  auto contexto = reinterpret_cast<Contexto>(reinterpret_cast<void*>(::GetProcAddress(u, "GetThreadDpiAwarenessContext")));
  auto deContexto = reinterpret_cast<Consciencia>(
      reinterpret_cast<void*>(::GetProcAddress(u, "GetAwarenessFromDpiAwarenessContext")));
  return contexto != nullptr && deContexto != nullptr ? deContexto(contexto()) : -1;
}

void relatar() {
  for (int i = 0; i < 600; ++i) {
    if (HWND d = ::FindWindowW(nullptr, kTitulo)) {
      ::Sleep(300);  // laid out
      std::printf("dono: %s\n", ::GetWindow(d, GW_OWNER) == navegador ? "sim" : "nao");
      std::printf("frente: %s\n", ::GetForegroundWindow() == d ? "sim" : "nao");
      std::printf("dpi: %d\n", consciencia());
      ::EnumChildWindows(d, filho, 0);
      std::printf("pronto\n");
      std::fflush(stdout);
      return;
    }
    ::Sleep(50);
  }
  std::printf("sem janela\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool comDono = argc > 1 && std::strcmp(argv[1], "--dono") == 0;
  HANDLE pronto = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread(abrirNavegador, pronto).detach();
  ::WaitForSingleObject(pronto, 30000);
  kov::ExecutorTaskDialog executor;
  kov::LojaChaveiro loja({}, &executor);
  kov::Pergunta p;
  p.Titulo = kov::estreito(kTitulo);
  p.Instrucao = "Assinar o documento contrato.pdf com o certificado de Maria?";
  p.Rodape = "Se o certificado tiver senha ou PIN, o Windows vai pedir em seguida.";
  p.Destaque = "Código de conferência: 1A2B-3C4D";
  std::thread t(relatar);
  const bool sim = loja.ConfirmarPergunta(comDono ? reinterpret_cast<std::uintptr_t>(navegador) : 0, p);
  t.join();
  std::printf("resposta: %s\n", sim ? "true" : "false");
  return 0;
}
