// The real zenity on a virtual screen, driven by xdotool the way a person would use it.
// Skipped when Xvfb, zenity or xdotool is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "apoio/processo.h"
#include "dialogo/processo.h"
#include "dialogo/executor_zenity.h"

namespace {

using namespace std::chrono_literals;
using kov::ExecutorZenity;
using kov::RespostaDialogo;
using kov::RespostaSegredo;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kZenity = "/usr/bin/zenity";
constexpr const char* kXdotool = "/usr/bin/xdotool";

bool instalado(const char* p) { return ::access(p, X_OK) == 0; }

/// An Xvfb server on a display number it picks itself (-displayfd), so parallel test
/// runs never fight over one. Stopping it also ends any dialog still open on it.
class TelaVirtual {
 public:
  TelaVirtual() {
    int p[2];
    // Both ends close at exec: only the copy on the child's descriptor 3 stays open there,
    // whichever numbers the pipe got (its read end may well be 3 itself).
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    kov::teste::Lancamento l;
    l.argv = {kXvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"};
    l.descritores = {{0}, {1, -1, "/dev/null", O_WRONLY}, {2, -1, "/dev/null", O_WRONLY}, {3, p[1]}};
    kov::teste::lancar(l, pid_);
    ::close(p[1]);
    std::string lido;
    auto limite = std::chrono::steady_clock::now() + 20s;
    while (pid_ > 0 && lido.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limite) {
      pollfd f{p[0], POLLIN, 0};
      if (::poll(&f, 1, 200) <= 0) continue;
      char b[32];
      ssize_t n = ::read(p[0], b, sizeof b);
      if (n <= 0) break;
      lido.append(b, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    if (auto fim = lido.find('\n'); fim != std::string::npos) {
      display_ = ":";
      display_.append(lido, 0, fim);
    }
  }
  ~TelaVirtual() { parar(); }
  void parar() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  /// ":N", or empty when the server did not come up.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class ZenityReal : public ::testing::Test {
 public:
  void SetUp() override {
    if (!instalado(kXvfb) || !instalado(kZenity) || !instalado(kXdotool)) {
      GTEST_SKIP() << "Xvfb, zenity or xdotool missing";
    }
    tela_ = std::make_unique<TelaVirtual>();
    ASSERT_FALSE(tela_->display().empty()) << "Xvfb did not start";
  }
  void TearDown() override {
    if (tela_) tela_->parar();
  }

  std::vector<std::string> ambiente() const { return {"DISPLAY=" + tela_->display(), "WAYLAND_DISPLAY="}; }

  kov::processo::Execucao xdotool(const std::vector<std::string>& args) const {
    kov::processo::Opcoes o;
    o.ambienteExtra = ambiente();
    return kov::processo::executar(kXdotool, args, o);
  }

  /// The visible window with exactly this title, polled for a bounded time; "" if none.
  std::string janela(const std::string& titulo) const {
    auto limite = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limite) {
      auto r = xdotool({"search", "--onlyvisible", "--name", "^" + titulo + "$"});
      if (r.SaiuCom(0) && !r.saida.empty()) return assentada(r.saida.substr(0, r.saida.find('\n')));
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  /// Waits until the window's geometry stops changing: on a loaded machine GTK maps the
  /// window before its final size, and a click computed from the first size misses.
  std::string assentada(const std::string& w) const {
    std::string antes;
    auto limite = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limite) {
      std::this_thread::sleep_for(200ms);
      auto g = xdotool({"getwindowgeometry", "--shell", w});
      if (g.SaiuCom(0) && g.saida == antes) break;
      antes = g.saida;
    }
    return w;
  }

  /// Clicks at (dx, dy) from the window's bottom-right corner.
  void clicarNoCanto(const std::string& w, int dx, int dy) const {
    auto g = xdotool({"getwindowgeometry", "--shell", w});
    int largura = 0, altura = 0;
    std::sscanf(g.saida.c_str() + g.saida.find("WIDTH="), "WIDTH=%d", &largura);
    std::sscanf(g.saida.c_str() + g.saida.find("HEIGHT="), "HEIGHT=%d", &altura);
    xdotool({"mousemove", "--window", w, std::to_string(largura - dx), std::to_string(altura - dy), "click", "1"});
  }

  /// Points at the window (keys go to the window under the pointer) and presses keys.
  void teclar(const std::string& w, const std::vector<std::string>& comando) const {
    xdotool({"mousemove", "--window", w, "20", "20"});
    xdotool(comando);
  }

  template <class T>
  T esperar(std::future<T>& f) const {
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "dialog still open";
      tela_->parar();  // ends the dialog so the test can finish
    }
    return f.get();
  }

  std::unique_ptr<TelaVirtual> tela_;
};

// Buttons sit at the bottom right: [refusing][confirming].
constexpr int kDireito = 50, kEsquerdo = 139, kAltura = 26;

TEST_F(ZenityReal, CadaBotaoDaResposta) {
  struct Caso {
    const char* nome;
    std::vector<std::string> botoes;
    std::function<void(const ZenityReal&, const std::string&)> agir;
    RespostaDialogo esperado;
  };
  const Caso casos[] = {
      {"clica confirmar", {"Cancelar", "Assinar"},
       [](const ZenityReal& t, const std::string& w) { t.clicarNoCanto(w, kDireito, kAltura); }, {"Assinar", true}},
      {"clica recusar", {"Cancelar", "Assinar"},
       [](const ZenityReal& t, const std::string& w) { t.clicarNoCanto(w, kEsquerdo, kAltura); }, {"Cancelar", true}},
      {"Return aperta o botao que recusa", {"Não", "Sim"},
       [](const ZenityReal& t, const std::string& w) { t.teclar(w, {"key", "Return"}); }, {"Não", true}},
      {"Escape recusa", {"Não", "Sim"},
       [](const ZenityReal& t, const std::string& w) { t.teclar(w, {"key", "Escape"}); }, {"Não", true}},
      {"aviso", {"OK"},
       [](const ZenityReal& t, const std::string& w) { t.clicarNoCanto(w, kDireito, kAltura); }, {"OK", true}},
  };
  ExecutorZenity executor(kZenity, ambiente());
  int n = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const std::string titulo = "KOV teste " + std::to_string(++n);
    auto f = std::async(std::launch::async, [&] {
      return executor.Mostrar(titulo, "Documento \"a & b\" <c>\\n ação", c.botoes, c.botoes[0], "caution");
    });
    std::string w = janela(titulo);
    ASSERT_FALSE(w.empty()) << "no window";
    c.agir(*this, w);
    RespostaDialogo r = esperar(f);
    EXPECT_EQ(r.resposta, c.esperado.resposta);
    EXPECT_EQ(r.respondido, c.esperado.respondido);
  }
}

TEST_F(ZenityReal, PinDigitadoOuCancelado) {
  ExecutorZenity executor(kZenity, ambiente());
  EXPECT_TRUE(executor.Disponivel());

  auto f = std::async(std::launch::async, [&] { return executor.PedirSegredo("KOV PIN", "PIN do token:"); });
  std::string w = janela("KOV PIN");
  ASSERT_FALSE(w.empty());
  teclar(w, {"type", "--delay", "30", "12 34&x"});
  xdotool({"key", "Return"});
  RespostaSegredo r = esperar(f);
  EXPECT_EQ(r.estado, RespostaSegredo::Estado::Digitado);
  EXPECT_EQ(std::string(r.valor.dados(), r.valor.tamanho()), "12 34&x");

  auto g = std::async(std::launch::async, [&] { return executor.PedirSegredo("KOV PIN 2", "PIN do token:"); });
  w = janela("KOV PIN 2");
  ASSERT_FALSE(w.empty());
  teclar(w, {"key", "Escape"});
  EXPECT_EQ(esperar(g).estado, RespostaSegredo::Estado::Cancelado);
}

TEST_F(ZenityReal, SemTelaNaoHaResposta) {
  ExecutorZenity executor(kZenity, {"DISPLAY=:" + std::to_string(9999), "WAYLAND_DISPLAY="});
  EXPECT_FALSE(executor.Disponivel());
  RespostaDialogo r = executor.Mostrar("t", "x", {"Não", "Sim"}, "Não", "note");
  EXPECT_FALSE(r.respondido);
  EXPECT_EQ(executor.PedirSegredo("t", "x").estado, RespostaSegredo::Estado::Indisponivel);
}

}  // namespace
