#include "registro/registro.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comum/json.h"

namespace {

namespace fs = std::filesystem;
using kov::Destino;

const std::string kExe = "/opt/kov/bin/kov-assinador";
const std::string kManifesto = "NativeMessagingHosts/br.com.kovpdf.assinador.json";
const std::string kExterno = "google-chrome/External Extensions/gklaepdnjhbofcimkpdahgeljnbfocmi.json";
const std::string kDocExterno = R"({"external_update_url":"https://clients2.google.com/service/update2/crx"})";

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void escrever(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}
unsigned modo(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

/// The origins listed in a manifest document.
std::vector<std::string> origens(const std::string& doc) {
  std::vector<std::string> r;
  auto v = kov::json::ler(doc);
  if (!v) return r;
  if (const auto* lista = v->membro("allowed_origins")) {
    for (const auto& item : lista->itens) r.push_back(item.texto);
  }
  return r;
}

std::string origem(std::string_view id) { return "chrome-extension://" + std::string(id) + "/"; }
std::vector<std::string> origensPadrao() {
  std::vector<std::string> r;
  for (auto id : kov::extensoesPadrao) r.push_back(origem(id));
  return r;
}

class Registro : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string modelo = (fs::temp_directory_path() / "kov-registro-XXXXXX").string();
    ASSERT_NE(::mkdtemp(modelo.data()), nullptr);
    casa_ = modelo;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(casa_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(casa_, ec);
  }
  Destino destino(kov::Resultado<std::string> exe = kExe) const {
    return Destino{casa_.string(), &kov::tabelaLinux(), std::move(exe)};
  }
  fs::path config(const std::string& rel) const { return casa_ / ".config" / rel; }

  fs::path casa_;
};

TEST_F(Registro, TabelasDasDuasPlataformas) {
  struct Caso {
    const kov::TabelaNavegadores* tabela;
    std::vector<std::string> sempre, seExistir;
  };
  const std::string as = "Library/Application Support/";
  const Caso casos[] = {
      {&kov::tabelaLinux(),
       {".config/google-chrome", ".config/microsoft-edge"},
       {".config/google-chrome-beta", ".config/chromium", ".config/BraveSoftware/Brave-Browser", ".config/vivaldi"}},
      {&kov::tabelaMac(),
       {as + "Google/Chrome", as + "Microsoft Edge"},
       {as + "Google/Chrome Beta", as + "Chromium", as + "BraveSoftware/Brave-Browser", as + "Vivaldi"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.sempre[0]);
    auto comCasa = [&](const std::vector<std::string>& rel) {
      std::vector<std::string> r;
      for (const auto& x : rel) r.push_back((casa_ / x).string());
      return r;
    };
    auto [sempre, seExistir] = kov::pastasNavegadores(casa_.string(), *c.tabela);
    EXPECT_EQ(sempre, comCasa(c.sempre));
    EXPECT_EQ(seExistir, comCasa(c.seExistir));

    // Only the optional folders that exist get a manifest, in the table's order.
    fs::create_directories(casa_ / c.seExistir[3]);
    fs::create_directories(casa_ / c.seExistir[1]);
    std::vector<std::string> esperado;
    for (const auto& p : {c.sempre[0], c.sempre[1], c.seExistir[1], c.seExistir[3]}) {
      esperado.push_back((casa_ / p / kManifesto).string());
    }
    EXPECT_EQ(kov::manifestosNavegadores(casa_.string(), *c.tabela), esperado);
  }
  // Without a home folder the paths are relative to the working folder.
  EXPECT_EQ(kov::pastasNavegadores("", kov::tabelaLinux()).first[0], ".config/google-chrome");
}

TEST_F(Registro, InstalarCriaPastasComModosFixos) {
  fs::create_directories(config("vivaldi"));
  fs::permissions(casa_ / ".config", fs::perms::owner_all, fs::perm_options::replace);
  mode_t antiga = ::umask(077);
  auto r = kov::instalar({}, destino());
  ::umask(antiga);
  ASSERT_TRUE(r) << r.error()->Error();

  for (const char* b : {"google-chrome", "microsoft-edge", "vivaldi"}) {
    SCOPED_TRACE(b);
    fs::path m = config(b) / kManifesto;
    ASSERT_TRUE(fs::exists(m));
    EXPECT_EQ(modo(m), 0644u);
    EXPECT_EQ(modo(m.parent_path()), 0755u);
  }
  EXPECT_EQ(modo(config("microsoft-edge")), 0755u) << "absent browser folder made";
  EXPECT_EQ(modo(casa_ / ".config"), 0700u) << "a folder that already existed keeps its mode";
  for (const char* b : {"chromium", "google-chrome-beta", "BraveSoftware"}) EXPECT_FALSE(fs::exists(config(b))) << b;

  EXPECT_EQ(ler(config(kExterno)), kDocExterno);
  EXPECT_EQ(modo(config(kExterno)), 0644u);
  EXPECT_EQ(modo(config(kExterno).parent_path()), 0755u);
}

TEST_F(Registro, DocumentoDoManifestoByteAByte) {
  ASSERT_TRUE(kov::instalar({"--extensao", "abcdefghijklmnopabcdefghijklmnop"},
                            destino("/opt/a&b/<kov>/\"ação\"/kov")));
  const std::string esperado =
      "{\n"
      "  \"allowed_origins\": [\n"
      "    \"chrome-extension://hbkdmfpaoigjcenlbhmkpadfgjoienlc/\",\n"
      "    \"chrome-extension://nfgoajdkpblemhicgdoakfnjpelbhmci/\",\n"
      "    \"chrome-extension://pjemcagbholkfindjcpgeoamblhkndfi/\",\n"
      "    \"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi/\",\n"
      "    \"chrome-extension://oidlfkbpcmgjaenhodlbkfpicgmjeahn/\",\n"
      "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"\n"
      "  ],\n"
      "  \"description\": \"KOV Assinador - certificados deste computador para o KOV PDF\",\n"
      "  \"name\": \"br.com.kovpdf.assinador\",\n"
      "  \"path\": \"/opt/a\\u0026b/\\u003ckov\\u003e/\\\"ação\\\"/kov\",\n"
      "  \"type\": \"stdio\"\n"
      "}";
  EXPECT_EQ(ler(config("google-chrome") / kManifesto), esperado);
  EXPECT_EQ(ler(config("microsoft-edge") / kManifesto), esperado);
}

TEST_F(Registro, IdsExtrasDaLinhaDeComando) {
  const std::string a(32, 'a'), p(32, 'p');
  struct Caso {
    const char* nome;
    std::vector<std::string> args;
    std::vector<std::string> extras;  // origins after the five defaults
  };
  const Caso casos[] = {
      {"nenhum", {}, {}},
      {"repetido de um padrao", {"--extensao", "pjemcagbholkfindjcpgeoamblhkndfi"}, {}},
      {"dois extras na ordem dada e repetido uma vez", {"--extensao", p, "--silencioso", "--extensao", a, "--extensao", p},
       {origem(p), origem(a)}},
      {"maiusculas", {"--extensao", std::string(32, 'A')}, {}},
      {"31 letras", {"--extensao", std::string(31, 'a')}, {}},
      {"33 letras", {"--extensao", std::string(33, 'a')}, {}},
      {"letra fora de a-p", {"--extensao", std::string(31, 'a') + "q"}, {}},
      {"--extensao como ultima palavra", {"--sem-extensao", "--extensao"}, {}},
      {"--extensao seguida de --extensao", {"--extensao", "--extensao", a}, {origem(a)}},
      {"id sem --extensao antes", {a}, {}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    auto esperado = origensPadrao();
    esperado.insert(esperado.end(), c.extras.begin(), c.extras.end());
    EXPECT_EQ(origens(kov::documentoManifesto(kExe, kov::idsDaExtensao(c.args))), esperado);
  }
}

TEST_F(Registro, ArquivoDaExtensaoExterna) {
  struct Caso {
    const char* nome;
    std::vector<std::string> args;
    bool bloquear;  // a file stands where the "External Extensions" folder should go
    bool existe;
  };
  const Caso casos[] = {
      {"padrao", {"--silencioso"}, false, true},
      {"--sem-extensao", {"--silencioso", "--sem-extensao"}, false, false},
      {"pasta impossivel de criar", {}, true, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(casa_ / ".config");
    fs::path pasta = config(kExterno).parent_path();
    if (c.bloquear) escrever(pasta, "not a folder");
    auto r = kov::instalar(c.args, destino());
    ASSERT_TRUE(r) << r.error()->Error();
    EXPECT_TRUE(fs::exists(config("google-chrome") / kManifesto));
    EXPECT_EQ(fs::is_regular_file(config(kExterno)), c.existe);
    if (c.bloquear) {
      EXPECT_EQ(ler(pasta), "not a folder");
    }
  }
}

TEST_F(Registro, FalhaAoEscreverManifestoParaNoPrimeiroErro) {
  escrever(config("microsoft-edge") / "NativeMessagingHosts", "arquivo no lugar da pasta");
  fs::create_directories(config("vivaldi"));
  auto r = kov::instalar({}, destino());
  ASSERT_FALSE(r);
  const std::string texto = r.error()->Error();
  EXPECT_NE(texto.find((config("microsoft-edge") / "NativeMessagingHosts").string()), std::string::npos) << texto;
  EXPECT_NE(texto.find("mkdir"), std::string::npos) << texto;
  EXPECT_TRUE(fs::exists(config("google-chrome") / kManifesto)) << "written before the failure, stays";
  EXPECT_FALSE(fs::exists(config("vivaldi") / kManifesto));
  EXPECT_FALSE(fs::exists(config(kExterno)));
}

TEST_F(Registro, SemCaminhoDoExecutavelNadaEEscrito) {
  auto r = kov::instalar({}, destino(std::unexpected(kov::novoErro("cannot find executable path"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "cannot find executable path");
  EXPECT_FALSE(fs::exists(casa_ / ".config"));
}

TEST_F(Registro, InstalarDuasVezesDaOMesmoConteudo) {
  fs::path m = config("google-chrome") / kManifesto;
  // A leftover from elsewhere, longer than ours and with another mode, is fully replaced.
  escrever(m, std::string(4000, 'x'));
  fs::permissions(m, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_TRUE(kov::instalar({"--sem-extensao"}, destino()));
  const std::string primeira = ler(m);
  EXPECT_EQ(modo(m), 0644u);
  ASSERT_TRUE(kov::instalar({"--sem-extensao"}, destino()));
  EXPECT_EQ(ler(m), primeira);
  EXPECT_EQ(origens(primeira), origensPadrao());
}

TEST_F(Registro, DesinstalarRemoveSoOsNossos) {
  const std::string chrome = (config("google-chrome") / kManifesto).string();
  const std::string edge = (config("microsoft-edge") / kManifesto).string();
  const std::string brave = (config("BraveSoftware/Brave-Browser") / kManifesto).string();
  const std::string vivaldi = (config("vivaldi") / kManifesto).string();
  const std::string chromium = (config("chromium") / kManifesto).string();
  const std::string beta = (config("google-chrome-beta") / kManifesto).string();
  auto doc = [](const std::string& path) { return kov::documentoManifesto(path, {}); };
  struct Caso {
    std::string manifesto, conteudo;
    bool removidoComExe, removidoSemExe;
  };
  const Caso casos[] = {
      {chrome, doc(kExe), true, true},
      {edge, doc("/OPT/KOV/BIN/KOV-ASSINADOR"), true, true},          // differs only in letter case
      {brave, doc("/opt/outra/kov-assinador"), false, true},           // another installation
      {vivaldi, "isto nao e JSON", false, false},
      {chromium, "[\"/opt/kov/bin/kov-assinador\"]", false, false},   // JSON but not an object
      {beta, "{\"name\":\"x\"}", false, true},                         // object without a path
  };
  for (bool exeConhecido : {true, false}) {
    SCOPED_TRACE(exeConhecido ? "executavel conhecido" : "executavel desconhecido");
    for (const Caso& c : casos) escrever(c.manifesto, c.conteudo);
    escrever(config(kExterno), kDocExterno);
    auto exe = exeConhecido ? kov::Resultado<std::string>(kExe)
                            : kov::Resultado<std::string>(std::unexpected(kov::novoErro("x")));
    EXPECT_TRUE(kov::desinstalar(destino(exe)));
    for (const Caso& c : casos) {
      SCOPED_TRACE(c.manifesto);
      bool removido = exeConhecido ? c.removidoComExe : c.removidoSemExe;
      EXPECT_EQ(fs::exists(c.manifesto), !removido);
      EXPECT_TRUE(fs::is_directory(fs::path(c.manifesto).parent_path()));
    }
    EXPECT_EQ(ler(config(kExterno)), kDocExterno);
  }
}

TEST_F(Registro, DesinstalarSemNadaInstaladoNaoFalha) {
  EXPECT_TRUE(kov::desinstalar(destino()));
  EXPECT_FALSE(fs::exists(casa_ / ".config"));
}

// The real entry points: this test program's own path, the home folder from HOME, and
// this flavour's browser table (its first browser always gets a manifest).
TEST_F(Registro, PontosDeEntradaUsamHomeEEsteExecutavel) {
  const char* antiga = std::getenv("HOME");
  std::string guardada = antiga ? antiga : "";
  ::setenv("HOME", casa_.c_str(), 1);
  auto exe = kov::executavel();
  auto r = kov::instalar({"--sem-extensao"});
  const fs::path manifesto = kov::manifestosNavegadores(casa_.string(), kov::tabelaPadrao()).at(0);
  std::string doc = ler(manifesto);
  auto d = kov::desinstalar();
  if (antiga) {
    ::setenv("HOME", guardada.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }

  ASSERT_TRUE(exe);
  if (fs::exists("/proc/self/exe")) EXPECT_EQ(*exe, fs::canonical("/proc/self/exe").string());
  ASSERT_TRUE(r) << r.error()->Error();
  std::string caminho;
  ASSERT_TRUE(kov::json::decodificar(doc, kov::json::Campos().texto("path", &caminho)));
  EXPECT_EQ(caminho, *exe);
  EXPECT_TRUE(d);
  EXPECT_FALSE(fs::exists(manifesto));
}

}  // namespace
