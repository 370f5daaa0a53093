/*
 * Tests how browser native-messaging policies are read on Linux. politicasDaPasta reads the *.json
 * files of a folder in name order, and the first file that sets a key wins. It skips unreadable
 * files and non-string list items, and it records in origens the files it took values from. The
 * second test runs lerPoliticas and diagnostico in a forked child. That child has a private mount
 * namespace with a tmpfs over /etc/opt, so the planted Chrome policy file never reaches the real
 * system; the report comes back through a pipe.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "diagnostico/diagnostico.h"
#include "diagnostico/politicas.h"

namespace kov {
namespace {

namespace fs = std::filesystem;
using Lista = std::optional<std::vector<std::string>>;

// Creates any missing parent folders first, because the policy paths are nested.
void escrever(const fs::path& p, const std::string& texto) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << texto;
}

// Each test gets a new mkdtemp folder, which is removed with all its contents afterwards.
class PastaTemporaria : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array.
    char modelo[] = "/tmp/kov-politicas-XXXXXX";
    ASSERT_NE(::mkdtemp(modelo), nullptr);
    pasta_ = modelo;
  }
  void TearDown() override { fs::remove_all(pasta_); }
  fs::path pasta_;
};

// a.json gives the blocklist, and its non-string 7 is dropped. The empty blocklist in b.json loses
// because a.json came first, but b.json still supplies the allowlist and the user-level flag. A
// cut JSON file, a .txt file and a top-level array add nothing, so only a.json and b.json appear
// in origens.
TEST_F(PastaTemporaria, ArquivosEmOrdemDeNomeOPrimeiroValeEOsInvalidosSaoIgnorados) {
  escrever(pasta_ / "a.json", R"({"NativeMessagingBlocklist":["*", 7]})");
  escrever(pasta_ / "b.json",
           R"({"NativeMessagingBlocklist":[],"NativeMessagingAllowlist":["br.com.kovpdf.assinador"],)"
           R"("NativeMessagingUserLevelHosts":false})");
  escrever(pasta_ / "c.json", R"({"NativeMessagingUserLevelHosts":)");
  escrever(pasta_ / "d.txt", R"({"NativeMessagingAllowlist":["outro"]})");
  escrever(pasta_ / "e.json", R"(["NativeMessagingBlocklist"])");
  const PoliticasNavegador p = politicasDaPasta("Chromium", pasta_.string());
  EXPECT_EQ(p.bloqueados, Lista{{"*"}});
  EXPECT_EQ(p.permitidos, Lista{{"br.com.kovpdf.assinador"}});
  EXPECT_EQ(p.hostsDoUsuario, false);
  EXPECT_EQ(p.origens, (std::vector<std::string>{(pasta_ / "a.json").string(), (pasta_ / "b.json").string()}));
  // With the host in the allowlist, the "*" block no longer applies, so the reason does not cite
  // the blocklist.
  EXPECT_EQ(bloqueioPorPolitica(p, "br.com.kovpdf.assinador", false).find("NativeMessagingBlocklist"),
            std::string::npos);
}

// A missing folder leaves origens empty and all three policies unset.
TEST_F(PastaTemporaria, PastaAusenteNaoTemPoliticas) {
  const PoliticasNavegador p = politicasDaPasta("Brave", (pasta_ / "nao-existe").string());
  EXPECT_TRUE(p.origens.empty());
  EXPECT_FALSE(p.bloqueados || p.permitidos || p.hostsDoUsuario);
}

// The compiled-in folders under /etc, in a private mount namespace with a tmpfs over
// /etc/opt: Chrome's managed policy blocks every host, and the report says so and names
// what the administrator must allow; the other browsers have no policy.
TEST(PoliticasDoSistema, ODiagnosticoDizQualNavegadorBloqueiaEOQuePermitir) {
  // unshare and mount need root, and the tmpfs needs an existing /etc/opt to cover.
  if (::geteuid() != 0 || !fs::is_directory("/etc/opt")) GTEST_SKIP() << "needs root and /etc/opt";
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  // The namespace change stays in the child. The child ends with _exit so it skips the atexit
  // handlers of the test process it copied.
  const pid_t filho = ::fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    ::close(tubo[0]);
    // Making / recursively private keeps the tmpfs mount from reaching the host's namespace. Exit
    // code 3 means the setup failed, and the parent turns that into a skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/etc/opt", "tmpfs", 0, "size=1m") != 0) {
      ::_exit(3);
    }
    // The policy file lives on the child's tmpfs and is seen only inside that namespace.
    escrever("/etc/opt/chrome/policies/managed/kov.json", R"({"NativeMessagingBlocklist":["*"]})");
    AmbienteDiagnostico amb;
    amb.politicas = lerPoliticas();
    std::ostringstream saida;
    diagnostico(saida, amb);
    const std::string texto = saida.str();
    // A short write gives exit code 4, which fails the assertion on the parent's side.
    const bool ok = ::write(tubo[1], texto.data(), texto.size()) == static_cast<ssize_t>(texto.size());
    ::_exit(ok ? 0 : 4);
  }
  ::close(tubo[1]);
  std::string texto;
  char b[4096];
  // The parent reads until end of file before waitpid, so the child cannot block on a full pipe.
  // End of file comes only because the parent closed its copy of the write end.
  for (ssize_t n; (n = ::read(tubo[0], b, sizeof b)) > 0;) texto.append(b, static_cast<std::size_t>(n));
  ::close(tubo[0]);
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  if (WIFEXITED(estado) && WEXITSTATUS(estado) == 3) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << estado;
  // The report has to name the browser, the "*" rule, the host to allow, the allowlist policy and
  // the file that caused the block.
  EXPECT_NE(texto.find("Google Chrome: BLOQUEIA o assinador — a política NativeMessagingBlocklist bloqueia todos os "
                       "assinadores nativos (\"*\"); o administrador precisa incluir br.com.kovpdf.assinador em "
                       "NativeMessagingAllowlist (em /etc/opt/chrome/policies/managed/kov.json)"),
            std::string::npos)
      << texto;
  EXPECT_NE(texto.find("Microsoft Edge: nenhuma política definida"), std::string::npos) << texto;
  // The planted file must not exist outside the child's namespace, which shows the mount stayed
  // private.
  EXPECT_FALSE(fs::exists("/etc/opt/chrome/policies/managed/kov.json"));
}

}  // namespace
}  // namespace kov
