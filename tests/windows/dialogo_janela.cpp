// Test program for the task dialog under a display: shows the confirmation the host shows
// (the runner of the product, through LojaChaveiro) and reports, from a second thread, what
// the dialog window holds: every child window's text, and where the confirming button is
// on the screen. Prints "resposta: <true|false>" when the dialog closes.
#include <windows.h>

#include <cstdio>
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

void relatar() {
  for (int i = 0; i < 600; ++i) {
    if (HWND d = ::FindWindowW(nullptr, kTitulo)) {
      ::Sleep(300);  // laid out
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

int main() {
  kov::ExecutorTaskDialog executor;
  kov::LojaChaveiro loja({}, &executor);
  kov::Pergunta p;
  p.Titulo = kov::estreito(kTitulo);
  p.Instrucao = "Assinar o documento contrato.pdf com o certificado de Maria?";
  p.Rodape = "Se o certificado tiver senha ou PIN, o Windows vai pedir em seguida.";
  p.Destaque = "Código de conferência: 1A2B-3C4D";
  std::thread t(relatar);
  const bool sim = loja.ConfirmarPergunta(0, p);
  t.join();
  std::printf("resposta: %s\n", sim ? "true" : "false");
  return 0;
}
