// The registration a package installs for every user, staged by the build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "registro/registro.h"

namespace {

namespace fs = std::filesystem;

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

fs::path pastaTemp() {
  std::string modelo = (fs::temp_directory_path() / "kov-sistema-XXXXXX").string();
  if (::mkdtemp(modelo.data()) == nullptr) return {};
  return modelo;
}

// What the package ships must be what `instalar` writes for the installed host: the same
// bytes in every system folder, and the same extension document.
TEST(RegistroSistema, MesmosBytesQueInstalar) {
  const fs::path tmp = pastaTemp();
  ASSERT_FALSE(tmp.empty());
  const std::string exe = "/usr/lib/kov-assinador/kov-assinador";
  const std::string arquivo = "/usr/share/kov-assinador/br.com.kovpdf.assinador.json";
  const fs::path raiz = tmp / "raiz";
  const fs::path casa = tmp / "casa";

  // Run twice: a rebuild over a staged tree replaces it.
  ASSERT_TRUE(kov::gerarRegistroSistema(raiz.string(), exe, arquivo));
  ASSERT_TRUE(kov::gerarRegistroSistema(raiz.string(), exe, arquivo));
  ASSERT_TRUE(kov::instalar({}, kov::Destino{casa.string(), &kov::tabelaLinux(), exe}));

  const std::string manifestoInstalar =
      ler(casa / ".config/google-chrome/NativeMessagingHosts/br.com.kovpdf.assinador.json");
  const std::string extensaoInstalar =
      ler(casa / ".config/google-chrome/External Extensions/gklaepdnjhbofcimkpdahgeljnbfocmi.json");
  ASSERT_FALSE(manifestoInstalar.empty());
  ASSERT_FALSE(extensaoInstalar.empty());

  const fs::path real = raiz / fs::path(arquivo).relative_path();
  EXPECT_EQ(ler(real), manifestoInstalar);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_FALSE(kov::manifestosSistema().empty());
  for (const std::string& m : kov::manifestosSistema()) {
    SCOPED_TRACE(m);
    const fs::path link = raiz / fs::path(m).relative_path();
    ASSERT_TRUE(fs::is_symlink(link));
    // An absolute target: it must still lead to the file once installed at "/".
    EXPECT_EQ(fs::read_symlink(link), fs::path(arquivo));
  }
  ASSERT_FALSE(kov::extensoesSistema().empty());
  for (const std::string& e : kov::extensoesSistema()) {
    SCOPED_TRACE(e);
    const fs::path f = raiz / fs::path(e).relative_path();
    EXPECT_FALSE(fs::is_symlink(f));
    EXPECT_EQ(ler(f), extensaoInstalar);
  }
  // The user units of the sandboxed browsers' service, as instalar would write them for
  // a host of its own, and the per-user setup that runs instalar for those browsers.
  const fs::path unidades = raiz / "usr/lib/systemd/user";
  EXPECT_EQ(ler(unidades / kov::kUnidadeSoquete), kov::documentoUnidadeSoquete());
  EXPECT_EQ(ler(unidades / kov::kUnidadeServico), kov::documentoUnidadeServico(exe));
  EXPECT_NE(ler(unidades / kov::kUnidadePreparo).find("ExecStart=\"" + exe + "\" instalar --silencioso --so-isolados\n"),
            std::string::npos);
  EXPECT_EQ(fs::read_symlink(unidades / "default.target.wants" / kov::kUnidadePreparo),
            fs::path("..") / kov::kUnidadePreparo);
  fs::remove_all(tmp);
}

TEST(RegistroSistema, PastasDosNavegadores) {
  const std::vector<std::string> manifestos = kov::manifestosSistema();
  for (const char* esperado : {
           "/etc/opt/chrome/native-messaging-hosts/br.com.kovpdf.assinador.json",
           "/etc/chromium/native-messaging-hosts/br.com.kovpdf.assinador.json",
           "/etc/opt/edge/native-messaging-hosts/br.com.kovpdf.assinador.json",
       }) {
    EXPECT_NE(std::find(manifestos.begin(), manifestos.end(), esperado), manifestos.end()) << esperado;
  }
  for (const std::string& e : kov::extensoesSistema()) {
    EXPECT_TRUE(e.ends_with("/gklaepdnjhbofcimkpdahgeljnbfocmi.json")) << e;
  }
}

}  // namespace
