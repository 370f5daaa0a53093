// Sandboxed browsers: their relay, manifest, socket folder and user units in a temporary
// home, with a scripted service manager.
#include "registro/isolados.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comum/json_leitor.h"
#include "registro/registro.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A missing or unreadable file gives an empty string, so a
// comparison against it fails instead of throwing.
std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// Returns the permission bits of the path itself, setuid, setgid and sticky included. lstat does
// not follow a symbolic link, so a link reports its own mode. A path that cannot be examined gives
// 0, because st starts zeroed.
unsigned modo(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
// Returns the manifest's "path" member, which tests compare with the relay copy's location. The
// result is empty when the file is not JSON or has no such member.
std::string caminhoNoManifesto(const fs::path& m) {
  auto doc = kov::json::ler(ler(m));
  if (!doc || doc->membro("path") == nullptr) return {};
  return doc->membro("path")->texto;
}

// The service manager as a script: what each call answers, and what was asked.
struct GerenteFalso {
  bool responde = true;  // the user manager is reachable
  bool ativa = true;     // "enable --now" succeeds
  // Each call is recorded as its arguments joined by single spaces. For example, {"enable",
  // "--now", "x.socket"} becomes "enable --now x.socket", so tests can compare whole command
  // lines.
  std::vector<std::string> chamadas;
  // The callable captures this, so the GerenteFalso must outlive every copy of it. Changing
  // responde or ativa after systemctl() was called still changes what later calls answer.
  kov::Systemctl systemctl() {
    return [this](const std::vector<std::string>& args) {
      std::string linha;
      for (const auto& a : args) linha += (linha.empty() ? "" : " ") + a;
      chamadas.push_back(linha);
      // An unreachable manager fails every call, enable included. Otherwise only enable can fail,
      // through ativa. Every other verb succeeds, such as daemon-reload, is-active, disable and
      // show-environment.
      if (!responde) return false;
      if (args[0] == "enable") return ativa;
      return true;
    };
  }
};

// Describes one expected sandboxed browser. app is created under the temporary home to make it
// detectable. hosts is where the relay and manifest must land. unidade is the socket instance
// expected for it.
struct Navegador {
  const char* nome;
  const char* app;    // made in the home folder
  const char* hosts;  // expected host folder, under the home folder
  const char* unidade;
};
// Order matters here. One test expects navegadoresIsolados to report browsers in exactly this
// order, and other tests pick entries by index (0, 2, 3, 4, 5). Each instance name embeds the
// escaped app folder, where a leading dot appears as \x2e.
const Navegador kNavegadores[] = {
    {"Chromium (snap)", "snap/chromium/common", "snap/chromium/common/chromium/NativeMessagingHosts",
     "kov-assinador-retransmissor@snap-chromium-common.socket"},
    {"Google Chrome (Flatpak)", ".var/app/com.google.Chrome",
     ".var/app/com.google.Chrome/config/google-chrome/NativeMessagingHosts",
     "kov-assinador-retransmissor@\\x2evar-app-com.google.Chrome.socket"},
    {"Microsoft Edge (Flatpak)", ".var/app/com.microsoft.Edge",
     ".var/app/com.microsoft.Edge/config/microsoft-edge/NativeMessagingHosts",
     "kov-assinador-retransmissor@\\x2evar-app-com.microsoft.Edge.socket"},
    {"Brave (Flatpak)", ".var/app/com.brave.Browser",
     ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
     "kov-assinador-retransmissor@\\x2evar-app-com.brave.Browser.socket"},
    {"Vivaldi (Flatpak)", ".var/app/com.vivaldi.Vivaldi", ".var/app/com.vivaldi.Vivaldi/config/vivaldi/NativeMessagingHosts",
     "kov-assinador-retransmissor@\\x2evar-app-com.vivaldi.Vivaldi.socket"},
    {"Chromium (Flatpak)", ".var/app/org.chromium.Chromium",
     ".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts",
     "kov-assinador-retransmissor@\\x2evar-app-org.chromium.Chromium.socket"},
};

// Each test gets a fresh home folder made by mkdtemp and removed in TearDown. Inside it is a small
// file that installation copies as the relay.
class Isolados : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string modelo = (fs::temp_directory_path() / "kov-isolados-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string's own buffer, so modelo holds the real folder
    // name afterwards.
    ASSERT_NE(::mkdtemp(modelo.data()), nullptr);
    casa_ = modelo;
    // The entry program to copy: any file with bytes that can be told apart.
    exe_ = casa_ / "programa" / "kov-assinador";
    fs::create_directories(exe_.parent_path());
    // The explicit length 20 keeps the embedded \0, \1 and \2 bytes, plus the literal's final NUL;
    // building from the literal alone would stop at the first \0. Splitting the literal keeps \x7f
    // from absorbing the following E as a hex digit.
    std::ofstream(exe_, std::ios::binary) << std::string("\x7f" "ELF relay bytes\0\1\2", 20);
  }
  void TearDown() override {
    // Uses the error_code overload so a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(casa_, ec);
  }
  std::vector<std::string> instalar(GerenteFalso& g) {
    // Installs for every detected browser with one extra extension id and the fake manager. The
    // result holds one report line per browser.
    return kov::instalarIsolados(casa_.string(), exe_.string(), {"abcdefghijklmnopabcdefghijklmnop"}, g.systemctl());
  }
  // The user unit folder under the temporary home, where the service and socket units must be
  // written.
  fs::path unidades() const { return casa_ / ".config/systemd/user"; }

  fs::path casa_;
  fs::path exe_;
};

TEST_F(Isolados, CadaNavegadorEncontradoPelaSuaPasta) {
  // An empty home yields no browsers at all.
  EXPECT_TRUE(kov::navegadoresIsolados(casa_.string()).empty());
  // Snap's Chromium is there as soon as its snap folder is, even before "common".
  fs::create_directories(casa_ / "snap/chromium");
  for (const Navegador& n : kNavegadores) fs::create_directories(casa_ / n.app);
  // A Flatpak app that is not in the table is ignored, so the count must equal the table's size
  // exactly.
  fs::create_directories(casa_ / ".var/app/org.mozilla.firefox");
  const auto achados = kov::navegadoresIsolados(casa_.string());
  ASSERT_EQ(achados.size(), std::size(kNavegadores));
  for (std::size_t i = 0; i < achados.size(); ++i) {
    SCOPED_TRACE(kNavegadores[i].nome);
    EXPECT_EQ(achados[i].nome, kNavegadores[i].nome);
    EXPECT_EQ(achados[i].app, (casa_ / kNavegadores[i].app).string());
    EXPECT_EQ(achados[i].hosts, (casa_ / kNavegadores[i].hosts).string());
    // The socket folder is "kov-assinador" directly inside the app folder, not inside the hosts
    // folder.
    EXPECT_EQ(kov::pastaSoquete(achados[i]), (casa_ / kNavegadores[i].app / "kov-assinador").string());
    EXPECT_EQ(kov::unidadeDoNavegador(casa_.string(), achados[i]), kNavegadores[i].unidade);
  }
}

// escaparCaminhoSystemd must agree with systemd-escape --path. Slashes at both ends are stripped
// and repeated slashes collapse. Each remaining slash becomes '-'. A leading dot, spaces, dashes
// and non-ASCII bytes become \xNN, and the empty path becomes "-".
TEST_F(Isolados, EscapaComoOSystemd) {
  const struct {
    const char* caminho;
    const char* escapado;
  } casos[] = {
      {"snap/chromium/common", "snap-chromium-common"},
      {".var/app/com.brave.Browser", "\\x2evar-app-com.brave.Browser"},
      {"/a//b/", "a-b"},
      {"pasta com-traço", "pasta\\x20com\\x2dtra\\xc3\\xa7o"},
      {"", "-"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caminho);
    EXPECT_EQ(kov::escaparCaminhoSystemd(c.caminho), c.escapado);
    // The instance must name the same folder when systemd unescapes it (%I).
    if (*c.caminho == '\0' || ::access("/usr/bin/systemd-escape", X_OK) != 0) continue;
    // (Given as an absolute path, which systemd escapes the same way, without a warning.)
    const std::string absoluto = (*c.caminho == '/' ? "" : "/") + std::string(c.caminho);
    // The path is single-quoted for the shell; no case contains a quote.
    const std::string comando = "/usr/bin/systemd-escape --path '" + absoluto + "'";
    FILE* p = ::popen(comando.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char linha[256] = {};
    (void)!std::fgets(linha, sizeof linha, p);
    ::pclose(p);
    // The tool prints one line, so the expected text ends in a newline.
    EXPECT_EQ(std::string(linha), std::string(c.escapado) + "\n");
  }
}

// Detects two browsers and checks that installation does all of the following: copies the relay
// into each hosts folder, writes a manifest naming that copy, makes a 0700 socket folder, writes
// both user units, and reloads once before enabling one socket instance per browser.
TEST_F(Isolados, InstalarColocaRetransmissorSoqueteEUnidades) {
  fs::create_directories(casa_ / "snap/chromium/common");
  fs::create_directories(casa_ / ".var/app/com.brave.Browser");
  GerenteFalso g;
  const auto linhas = instalar(g);
  ASSERT_EQ(linhas.size(), 2u);
  for (const char* nome : {"Chromium (snap)", "Brave (Flatpak)"}) {
    // Lines come back in detection order, so the snap entry is index 0 and the Flatpak entry index
    // 1.
    const auto& linha = linhas[std::string(nome).starts_with("Chromium") ? 0 : 1];
    EXPECT_TRUE(linha.starts_with(std::string(nome) + ": retransmissor instalado")) << linha;
    EXPECT_NE(linha.find("serviço do usuário ativo"), std::string::npos) << linha;
  }
  for (const Navegador* n : {&kNavegadores[0], &kNavegadores[3]}) {
    SCOPED_TRACE(n->nome);
    const fs::path relay = casa_ / n->hosts / "kov-assinador-retransmissor";
    EXPECT_EQ(ler(relay), ler(exe_));
    // The copy is made executable as 0755, whatever mode the source file has.
    EXPECT_EQ(modo(relay), 0755u);
    const fs::path manifesto = casa_ / n->hosts / "br.com.kovpdf.assinador.json";
    // The sandbox sees only its own folder: the manifest names the copy, not the program.
    EXPECT_EQ(caminhoNoManifesto(manifesto), relay.string());
    // The extra id passed by instalar appears among the manifest's allowed origins.
    EXPECT_NE(ler(manifesto).find("chrome-extension://abcdefghijklmnopabcdefghijklmnop/"), std::string::npos);
    EXPECT_EQ(modo(casa_ / n->app / "kov-assinador"), 0700u);
  }
  EXPECT_EQ(ler(unidades() / kov::kUnidadeServico), kov::documentoUnidadeServico(exe_.string()));
  EXPECT_EQ(ler(unidades() / kov::kUnidadeSoquete), kov::documentoUnidadeSoquete());
  // daemon-reload comes once and first, so the manager has read the new units before any instance
  // is enabled. The enables follow in table order.
  EXPECT_EQ(g.chamadas, (std::vector<std::string>{"daemon-reload",
                                                  std::string("enable --now ") + kNavegadores[0].unidade,
                                                  std::string("enable --now ") + kNavegadores[3].unidade}));
}

// Each case sets up a single Flatpak browser from scratch. It checks that the browser's line
// starts with its name and states why it is not served.
TEST_F(Isolados, NavegadorNaoAtendidoEhNomeadoComOMotivo) {
  const struct {
    const char* nome;
    bool responde, ativa, pastaDeOutro;
    const char* trecho;  // in the browser's line
  } casos[] = {
      {"sem gerente do usuário", false, false, false, "não pôde ser ativado: o systemd do usuário não respondeu"},
      {"ativação recusada", true, false, false, "recusou ativar o serviço"},
      {"pasta do soquete é um link", true, true, true, "não atendido:"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Removing .var between cases drops the previous case's link and folders.
    fs::remove_all(casa_ / ".var");
    fs::create_directories(casa_ / ".var/app/com.microsoft.Edge");
    if (c.pastaDeOutro) {
      // A link put there would let the socket land somewhere else: not followed.
      fs::create_directories(casa_ / "outra");
      fs::permissions(casa_ / "outra", fs::perms(0755));
      // The socket folder's path is made a symbolic link to a 0755 folder elsewhere in the home.
      fs::create_directory_symlink(casa_ / "outra", casa_ / ".var/app/com.microsoft.Edge/kov-assinador");
    }
    GerenteFalso g;
    g.responde = c.responde;
    g.ativa = c.ativa;
    const auto linhas = instalar(g);
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_TRUE(linhas[0].starts_with("Microsoft Edge (Flatpak): ")) << linhas[0];
    EXPECT_NE(linhas[0].find(c.trecho), std::string::npos) << linhas[0];
    // When the manager fails, the line carries the exact enable command with the quoted instance
    // name. The link case is not checked for that command.
    if (!c.pastaDeOutro) {
      // What the person can run is in the line.
      EXPECT_NE(linhas[0].find(std::string("systemctl --user enable --now '") + kNavegadores[2].unidade + "'"),
                std::string::npos)
          << linhas[0];
    }
    if (c.pastaDeOutro) {
      // Installation must not change modes through the link: the target keeps 0755 rather than
      // getting the socket folder's 0700.
      EXPECT_EQ(modo(casa_ / "outra"), 0755u) << "the link's target was changed";
    }
  }
}

TEST_F(Isolados, RelatorioDizOQueFalta) {
  fs::create_directories(casa_ / ".var/app/com.vivaldi.Vivaldi");
  GerenteFalso g;
  // Before installation the report notes the missing relay and the command that installs it.
  auto antes = kov::relatorioIsolados(casa_.string(), exe_.string(), g.systemctl());
  ASSERT_EQ(antes.size(), 1u);
  EXPECT_NE(antes[0].find("retransmissor ausente. Rode: kov-assinador instalar"), std::string::npos) << antes[0];

  instalar(g);
  g.chamadas.clear();
  auto depois = kov::relatorioIsolados(casa_.string(), exe_.string(), g.systemctl());
  ASSERT_EQ(depois.size(), 1u);
  EXPECT_TRUE(depois[0].starts_with("Vivaldi (Flatpak)")) << depois[0];
  EXPECT_NE(depois[0].find("retransmissor instalado; serviço do usuário ativo"), std::string::npos) << depois[0];
  // Checking the service state is done with is-active --quiet on the browser's instance, as the
  // report's last call.
  EXPECT_EQ(g.chamadas.back(), std::string("is-active --quiet ") + kNavegadores[4].unidade);

  // Another build's program: the copy is from another version.
  std::ofstream(exe_, std::ios::binary) << "newer";
  // Rewriting exe_ makes the installed copy differ from the program, which the report calls
  // another version. With the manager unreachable, the same line also says so.
  g.responde = false;
  auto outro = kov::relatorioIsolados(casa_.string(), exe_.string(), g.systemctl());
  EXPECT_NE(outro[0].find("de outra versão"), std::string::npos) << outro[0];
  EXPECT_NE(outro[0].find("systemd do usuário não respondeu"), std::string::npos) << outro[0];
}

TEST_F(Isolados, DesinstalarLevaTudoEDeixaOQueNaoEhNosso) {
  // Installs for two browsers, then puts files there that installation did not make.
  fs::create_directories(casa_ / "snap/chromium/common");
  fs::create_directories(casa_ / ".var/app/org.chromium.Chromium");
  GerenteFalso g;
  instalar(g);
  // A socket left by the service in the snap's folder.
  const fs::path soquete = casa_ / "snap/chromium/common/kov-assinador/soquete";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, soquete.c_str(), sizeof a.sun_path - 1);
  // bind leaves a socket file at that path after close. Uninstalling must still remove the folder
  // holding it.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);
  // Flathub's Chromium got another host's manifest under our name meanwhile: left alone.
  const fs::path alheio = casa_ / kNavegadores[5].hosts / "br.com.kovpdf.assinador.json";
  // This manifest names another program, so uninstalling keeps it. The relay copy beside it stays
  // too.
  std::ofstream(alheio, std::ios::trunc) << R"({"path":"/outro/programa"})";

  g.chamadas.clear();
  kov::desinstalarIsolados(casa_.string(), exe_.string(), g.systemctl());
  EXPECT_FALSE(fs::exists(casa_ / kNavegadores[0].hosts / "kov-assinador-retransmissor"));
  EXPECT_FALSE(fs::exists(casa_ / kNavegadores[0].hosts / "br.com.kovpdf.assinador.json"));
  EXPECT_FALSE(fs::exists(soquete.parent_path()));
  EXPECT_TRUE(fs::exists(alheio));
  EXPECT_TRUE(fs::exists(casa_ / kNavegadores[5].hosts / "kov-assinador-retransmissor"));
  EXPECT_FALSE(fs::exists(unidades() / kov::kUnidadeServico));
  EXPECT_FALSE(fs::exists(unidades() / kov::kUnidadeSoquete));
  // show-environment comes first. Only the snap instance is disabled. daemon-reload runs last,
  // after the unit files are gone.
  EXPECT_EQ(g.chamadas, (std::vector<std::string>{"show-environment",
                                                  std::string("disable --now ") + kNavegadores[0].unidade,
                                                  "daemon-reload"}));
}

TEST_F(Isolados, UnidadesDeOutroExecutavelFicam) {
  fs::create_directories(casa_ / "snap/chromium");
  GerenteFalso g;
  instalar(g);
  // With a different program path, units written for this executable are left in place.
  kov::desinstalarIsolados(casa_.string(), "/outro/kov-assinador", g.systemctl());
  EXPECT_TRUE(fs::exists(unidades() / kov::kUnidadeServico));
}

// systemd accepts the units as written: no warning, and the socket finds its service.
TEST_F(Isolados, UnidadesQueOSystemdAceita) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "needs systemd-analyze";
  const fs::path pasta = casa_ / "unidades";
  fs::create_directories(pasta);
  std::vector<std::string> verificar = {"/usr/bin/systemd-analyze", "verify"};
  // unidadesPacote yields name and text pairs, and every unit is written to the folder. A template
  // ending in @.socket is verified through an instance file with the same text.
  for (const auto& [nome, texto] : kov::unidadesPacote("/usr/bin/true")) {
    std::ofstream(pasta / nome) << texto;
    if (!nome.ends_with("@.socket")) continue;
    // A template is checked through one of its instances, as instalar enables them.
    const std::string instancia = kNavegadores[3].unidade;
    std::ofstream(pasta / instancia) << texto;
    verificar.push_back((pasta / instancia).string());
  }
  verificar.push_back((pasta / kov::kUnidadePreparo).string());
  // Four arguments: the tool, "verify", one instance and the preparation unit. So exactly one
  // template is expected among the units.
  ASSERT_EQ(verificar.size(), 4u);
  std::string comando;
  for (const auto& a : verificar) comando += "'" + a + "' ";
  // stderr is merged into the pipe, so any warning makes the output non-empty.
  FILE* p = ::popen((comando + "2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string saida;
  char b[512];
  while (std::fgets(b, sizeof b, p) != nullptr) saida += b;
  // Requires both exit status 0 and no output at all.
  EXPECT_EQ(::pclose(p), 0) << saida;
  EXPECT_EQ(saida, "");
}

TEST_F(Isolados, InstalarDoRegistroRelataCadaNavegador) {
  fs::create_directories(casa_ / "snap/chromium");
  GerenteFalso g;
  std::vector<std::string> relatado;
  // The Destino uses the Linux table. Its systemctl and relatar are replaced so installation goes
  // through the fake manager and its lines are collected.
  kov::Destino d{casa_.string(), &kov::tabelaLinux(), exe_.string()};
  d.systemctl = g.systemctl();
  d.relatar = [&](const std::string& l) { relatado.push_back(l); };
  // --so-isolados limits installation to the sandboxed browsers.
  ASSERT_TRUE(kov::instalar({"--so-isolados"}, d));
  ASSERT_EQ(relatado.size(), 1u);
  EXPECT_TRUE(relatado[0].starts_with("Chromium (snap): retransmissor instalado")) << relatado[0];
  // Only the sandboxed browser: no ordinary manifest, no extension file.
  EXPECT_FALSE(fs::exists(casa_ / ".config/google-chrome"));

  // Uninstalling through the same Destino removes the relay copy as well.
  ASSERT_TRUE(kov::desinstalar(d));
  EXPECT_FALSE(fs::exists(casa_ / kNavegadores[0].hosts / "kov-assinador-retransmissor"));
}

}  // namespace
