// A sandboxed browser reaching the host through the relay, built the way those sandboxes
// are: `instalar` puts the relay in a Flathub browser's folder, the relay runs inside
// bubblewrap seeing only that app folder and the system's /usr, and the socket is served
// by systemd's own socket activation tool, one host per connection, as the user unit does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apoio_caixa_preta.h"
#include "comum/json_leitor.h"

namespace kov::caixa {
namespace {

namespace fs = std::filesystem;

const std::string kApp = ".var/app/com.brave.Browser";
const std::string kRelay = kApp + "/config/BraveSoftware/Brave-Browser/NativeMessagingHosts/kov-assinador-retransmissor";
const std::string kOrigem = std::string(kOrigemExtensao) + "/";
constexpr uid_t kNinguem = 65534;

constexpr const char* kSemServico =
    R"({"ok":false,"erro":"O KOV Assinador não foi encontrado por este navegador, que roda isolado (snap ou Flatpak). )"
    R"(Feche o navegador, abra um terminal e rode: kov-assinador instalar. Se o aviso continuar, rode kov-assinador )"
    R"(diagnostico para ver o que falta (o serviço do usuário precisa estar ativo: systemctl --user status )"
    R"('kov-assinador-retransmissor@*.socket').","codigo":"loja"})";

bool temFerramentas() {
  return ::access("/usr/bin/bwrap", X_OK) == 0 && ::access("/usr/bin/systemd-socket-activate", X_OK) == 0 &&
         teste::executar({"bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin", "--symlink", "usr/lib",
                          "/lib", "--symlink", "usr/lib64", "/lib64", "/usr/bin/true"}) == 0;
}

// The relay as the sandboxed browser starts it: inside bwrap, which shows it only the app
// folder (at its own path, as Flatpak does) and a read-only /usr.
Chamada noSandbox(const fs::path& app, const fs::path& relay, std::string entrada) {
  return Chamada{"/usr/bin/bwrap",
                 {"--unshare-all", "--die-with-parent", "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib",
                  "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin", "--proc", "/proc", "--dev",
                  "/dev", "--bind", app.string(), app.string(), relay.string(), kOrigem},
                 std::move(entrada),
                 {},
                 std::chrono::seconds(60)};
}

bool esperarSoquete(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// systemd's socket activation tool serving `soquete` with one `host --retransmitido` per
// connection (standard input and output on the connection), optionally as another user.
Chamada servico(const fs::path& soquete, const std::vector<std::pair<std::string, std::string>>& ambiente,
                bool comoNinguem = false) {
  // The tool gives the host only the variables named, as the user manager gives a unit its
  // own environment.
  std::vector<std::string> args = {"-l", soquete.string(), "--accept", "--inetd"};
  for (const auto& [nome, valor] : ambiente) args.push_back("--setenv=" + nome + "=" + valor);
  args.insert(args.end(), {kAssinadorTeste, "--retransmitido"});
  std::string programa = "/usr/bin/systemd-socket-activate";
  if (comoNinguem) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", programa});
    programa = "/usr/bin/setpriv";
  }
  return Chamada{programa, args, "", ambiente, std::chrono::seconds(120)};
}

class Isolado : public testing::Test {
 protected:
  void SetUp() override {
    if (!temFerramentas()) GTEST_SKIP() << "needs bwrap (bubblewrap) and systemd-socket-activate";
    casa.usarBanco(BancoDeTeste::unico().banco.pasta());
    fs::create_directories(casa.home() / kApp);
    fs::create_directories(casa.raiz() / "run");
  }
  // Nothing reaches a real user manager: an empty runtime folder and no session bus.
  std::vector<std::pair<std::string, std::string>> ambiente() const {
    auto a = casa.ambiente();
    a.emplace_back("XDG_RUNTIME_DIR", (casa.raiz() / "run").string());
    a.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (casa.raiz() / "run/nada").string());
    a.emplace_back("KOV_TESTE_RESPOSTA", "confirmar");
    return a;
  }
  Fim instalar() {
    return rodar(Chamada{kAssinadorTeste, {"instalar", "--silencioso", "--sem-extensao"}, "", ambiente()});
  }
  fs::path app() const { return casa.home() / kApp; }
  fs::path soquete() const { return app() / "kov-assinador/soquete"; }

  Casa casa;
};

TEST_F(Isolado, ListaEAssinaPeloRetransmissorDentroDoSandbox) {
  const Fim inst = instalar();
  ASSERT_EQ(inst.status, 0) << inst.erro;
  // No user manager here: instalar names the browser, says what is missing and what to run.
  EXPECT_NE(inst.erro.find("Brave (Flatpak): retransmissor instalado em " + (casa.home() / kRelay).parent_path().string()),
            std::string::npos)
      << inst.erro;
  EXPECT_NE(inst.erro.find("systemctl --user enable --now 'kov-assinador-retransmissor@\\x2evar-app-com.brave.Browser.socket'"),
            std::string::npos)
      << inst.erro;

  Hospedeiro servidor(servico(soquete(), ambiente()));
  ASSERT_TRUE(esperarSoquete(soquete()));

  const Bytes digest = teste::sha256("contrato social");
  const std::string id = impressaoDe(BancoDeTeste::unico().cadeia.folha.der);
  const std::string assinar =
      pedido("assinar", R"({"id":")" + id + R"(","hash_b64":")" + b64De(digest) + R"(","documento":"contrato.pdf"})");
  const Fim f = rodar(noSandbox(app(), casa.home() / kRelay, quadro(pedido("listar")) + quadro(assinar)));
  EXPECT_EQ(f.status, 0) << f.erro;
  const auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 2u) << f.saida;
  EXPECT_NE(r[0].find(R"("nome":")" + std::string(kTitular) + "\""), std::string::npos) << r[0];
  auto v = json::ler(r[1]);
  ASSERT_TRUE(v && v->membro("dados") != nullptr) << r[1];
  const json::Valor& dados = *v->membro("dados");
  ASSERT_TRUE(dados.membro("assinatura_b64") && dados.membro("certificado_b64")) << r[1];
  EXPECT_TRUE(assinaturaConfere(dados.membro("certificado_b64")->texto, digest, dados.membro("assinatura_b64")->texto));
  // The confirmation was shown by the host outside the sandbox.
  const auto dialogos = lerDialogos(casa.dialogos());
  ASSERT_EQ(dialogos.size(), 1u);
  EXPECT_EQ(dialogos[0].tipo(), "--question");

  // diagnostico sees the relay in place.
  const Fim d = rodar(Chamada{kAssinadorTeste, {"diagnostico"}, "", ambiente()});
  EXPECT_NE(d.saida.find("Brave (Flatpak) (" + app().string() + "): retransmissor instalado;"), std::string::npos)
      << d.saida;

  // desinstalar takes the relay, its manifest and the socket's folder away.
  servidor.fecharEntrada();
  ::kill(-servidor.pid(), SIGTERM);
  servidor.esperar(std::chrono::seconds(10));
  EXPECT_EQ(rodar(Chamada{kAssinadorTeste, {"desinstalar"}, "", ambiente()}).status, 0);
  EXPECT_FALSE(fs::exists(casa.home() / kRelay));
  EXPECT_FALSE(fs::exists(fs::path(casa.home() / kRelay).parent_path() / "br.com.kovpdf.assinador.json"));
  EXPECT_FALSE(fs::exists(soquete().parent_path()));
  EXPECT_FALSE(fs::exists(casa.home() / ".config/systemd/user/kov-assinador-retransmissor@.service"));
}

// The browser that goes away while the confirmation is open takes it along, through the
// relay, as it does with a host it started itself: killed, or no longer reading.
TEST_F(Isolado, NavegadorQueSomeFechaODialogo) {
  ASSERT_EQ(instalar().status, 0);
  const fs::path pids = casa.raiz() / "pids";
  auto amb = ambiente();
  // Left alone, the dialog would confirm after 10 s.
  amb.emplace_back("KOV_TESTE_ESPERA", "10");
  amb.emplace_back("KOV_TESTE_PID", pids.string());
  Hospedeiro servidor(servico(soquete(), amb));
  ASSERT_TRUE(esperarSoquete(soquete()));
  const std::string id = impressaoDe(BancoDeTeste::unico().cadeia.folha.der);
  const std::string assinar = pedido("assinar", R"({"id":")" + id + R"(","hash_b64":")" +
                                                    b64De(teste::sha256("contrato")) + R"(","documento":"c.pdf"})");
  const struct {
    const char* nome;
    bool matar;  // killed; otherwise its output's reader goes away
  } casos[] = {{"retransmissor morto", true}, {"ninguém lê a resposta", false}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::error_code ec;
    fs::remove(pids, ec);
    Hospedeiro relay(noSandbox(app(), casa.home() / kRelay, quadro(assinar)));
    const pid_t dialogo = esperarPid(pids, std::chrono::seconds(20));
    ASSERT_GT(dialogo, 0) << "the dialog never opened";
    if (c.matar) {
      ::kill(-relay.pid(), SIGKILL);
    } else {
      relay.fecharLeitorDaSaida();
    }
    bool foi = false;
    for (int i = 0; i < 300 && !foi; ++i) {
      foi = !vivo(dialogo);
      if (!foi) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(foi) << "the dialog outlived the browser";
  }
  ::kill(-servidor.pid(), SIGTERM);
}

TEST_F(Isolado, SemServicoUmaRespostaQueDizOQueFazer) {
  ASSERT_EQ(instalar().status, 0);
  // Two requests: only the first is answered, and the relay ends.
  const Fim f = rodar(noSandbox(app(), casa.home() / kRelay, quadro(pedido("ping")) + quadro(pedido("listar"))));
  const auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 1u) << f.saida;
  EXPECT_EQ(r[0], kSemServico);
}

// Each side refuses a peer that runs as another user: the relay a socket served by someone
// else (it answers as if there were no service), the host a client of someone else (it
// answers nothing), as it does a client whose origin is not an extension's.
TEST_F(Isolado, PeerDeOutroUsuarioEhRecusado) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  ASSERT_EQ(instalar().status, 0);
  // The socket's folder handed to the other user, so that user's server can listen there.
  teste::PastaTemp outra;
  ASSERT_EQ(::chmod(outra.caminho().c_str(), 0755), 0);
  const fs::path pasta = outra.caminho() / "kov-assinador";
  fs::create_directories(pasta);
  ASSERT_EQ(::chown(pasta.c_str(), kNinguem, kNinguem), 0);
  {
    Hospedeiro alheio(servico(pasta / "soquete", ambiente(), true));
    ASSERT_TRUE(esperarSoquete(pasta / "soquete"));
    // The relay looks up from its own folder: a copy placed two levels under `outra`.
    fs::create_directories(outra.caminho() / "perfil/NativeMessagingHosts");
    fs::copy_file(casa.home() / kRelay, outra.caminho() / "perfil/NativeMessagingHosts/kov-assinador-retransmissor");
    const Fim f = rodar(noSandbox(outra.caminho(), outra.caminho() / "perfil/NativeMessagingHosts/kov-assinador-retransmissor",
                                  quadro(pedido("ping"))));
    const auto r = quadros(f.saida);
    ASSERT_EQ(r.size(), 1u) << f.saida;
    EXPECT_EQ(r[0], kSemServico);
    ::kill(-alheio.pid(), SIGTERM);
  }

  // The host's side: our server, a client of this user and one of another.
  ASSERT_EQ(::chmod(casa.raiz().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(casa.home().c_str(), 0755), 0);
  Hospedeiro servidor(servico(soquete(), ambiente()));
  ASSERT_TRUE(esperarSoquete(soquete()));
  ASSERT_EQ(::chmod(soquete().parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(soquete().c_str(), 0666), 0);
  const struct {
    const char* nome;
    uid_t uid;
    std::string origem;
    bool atendido;
  } casos[] = {
      {"mesmo usuário", 0, kOrigem, true},
      {"outro usuário", kNinguem, kOrigem, false},
      // The origin becomes the host's argument: a command name must not pass for one.
      {"origem que não é de extensão", 0, "instalar", false},
      {"origem sem a barra final", 0, std::string(kOrigemExtensao), false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    int canal[2];
    ASSERT_EQ(::pipe(canal), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(canal[0]);
      if (c.uid != 0 && (::setgid(kNinguem) != 0 || ::setuid(c.uid) != 0)) _exit(3);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, soquete().c_str(), sizeof a.sun_path - 1);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
      const std::string envio = quadro(c.origem) + quadro(pedido("ping"));
      if (::write(s, envio.data(), envio.size()) != static_cast<ssize_t>(envio.size())) _exit(5);
      ::shutdown(s, SHUT_WR);
      char b[4096];
      ssize_t n;
      while ((n = ::read(s, b, sizeof b)) > 0) (void)!::write(canal[1], b, static_cast<std::size_t>(n));
      _exit(0);
    }
    ::close(canal[1]);
    std::string recebido;
    char b[4096];
    ssize_t n;
    while ((n = ::read(canal[0], b, sizeof b)) > 0) recebido.append(b, static_cast<std::size_t>(n));
    ::close(canal[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (c.atendido) {
      EXPECT_NE(recebido.find(R"("ok":true)"), std::string::npos) << recebido;
    } else {
      EXPECT_EQ(recebido, "");
    }
  }
  ::kill(-servidor.pid(), SIGTERM);
}

}  // namespace
}  // namespace kov::caixa
