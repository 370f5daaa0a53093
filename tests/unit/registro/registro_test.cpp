/*
 * Exercises how the native messaging host is registered in browser folders, entirely inside a
 * temporary home made per test. Install builds its paths from a Destino: the home, a browser table
 * and the executable path, which may also be an error. Install writes one manifest per
 * always-present folder and per optional folder that exists, plus an extension file. A failure
 * undoes everything that run made or replaced. Uninstall removes only manifests whose "path"
 * member names this executable, or, when the executable is unknown, any object whose path is a
 * string or absent.
 */
#include "registro/registro.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comum/json_leitor.h"

namespace {

namespace fs = std::filesystem;
using kov::Destino;

// The executable path written into manifests. Uninstall compares each manifest's "path" member
// against it.
const std::string kExe = "/opt/kov/bin/kov-assinador";
// Relative to each browser folder.
const std::string kManifesto = "NativeMessagingHosts/br.com.kovpdf.assinador.json";
// Relative to .config. After installation its content must equal kDocExterno.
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
// Unlike lstat, stat follows links, so this reports the target's mode. It returns 0 when the path
// cannot be examined.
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
// The default origins in extensoesPadrao's order. Every manifest lists these first, before any
// extra ids.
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
    // Adds owner rights first, so folders a test left without them can still be removed.
    fs::permissions(casa_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(casa_, ec);
  }
  // The executable is a Resultado, so tests can pass an error in place of a path.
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
  // The macOS table's browser folders live under this prefix in the home.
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

// Creates .config with mode 0700 and sets umask 077. Installation must still give 0644 files and
// 0755 folders that it creates. Folders that already existed must keep their mode.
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

// idsDaExtensao takes an id only right after --extensao, and only if it is 32 lowercase letters
// from a to p. An id equal to a default or to an earlier one is dropped, and the given order is
// kept. When the word after --extensao is itself --extensao, the second flag still takes the id
// that follows it.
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

// The extension file is written by default and omitted with --sem-extensao. When its folder cannot
// be made, it is skipped while installation still succeeds.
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
    // A plain file stands where the extension file's folder must go.
    if (c.bloquear) escrever(pasta, "not a folder");
    auto r = kov::instalar(c.args, destino());
    ASSERT_TRUE(r) << r.error()->Error();
    EXPECT_TRUE(fs::exists(config("google-chrome") / kManifesto));
    EXPECT_EQ(fs::is_regular_file(config(kExterno)), c.existe);
    if (c.bloquear) {
      // The blocking file is left exactly as it was.
      EXPECT_EQ(ler(pasta), "not a folder");
    }
  }
}

// A failure in a later browser folder takes back what this run made (manifests and the
// folders made for them) and leaves files and folders that were there before as they were.
TEST_F(Registro, FalhaNumaPastaPosteriorDesfazOQueEstaExecucaoFez) {
  struct Caso {
    const char* nome;
    const char* bloqueada;  // browser folder whose NativeMessagingHosts is a plain file
    bool chromeAntes;       // Chrome's manifest existed before the run
  };
  const Caso casos[] = {
      {"segunda pasta de sempre", "microsoft-edge", false},
      {"pasta opcional no fim", "vivaldi", false},
      {"manifesto antigo fica como estava", "vivaldi", true},
  };
  const std::string antigo = "{\"path\":\"/opt/versao-antiga/kov-assinador\"}";
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(casa_ / ".config");
    fs::create_directories(config("vivaldi"));
    const fs::path chrome = config("google-chrome") / kManifesto;
    if (c.chromeAntes) {
      escrever(chrome, antigo);
      fs::permissions(chrome, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    // A plain file where the NativeMessagingHosts folder goes makes that browser's mkdir fail.
    escrever(config(c.bloqueada) / "NativeMessagingHosts", "arquivo no lugar da pasta");

    auto r = kov::instalar({}, destino());
    ASSERT_FALSE(r);
    const std::string texto = r.error()->Error();
    // The error names the failed mkdir and its full path.
    EXPECT_NE(texto.find("mkdir " + (config(c.bloqueada) / "NativeMessagingHosts").string()), std::string::npos)
        << texto;
    if (c.chromeAntes) {
      EXPECT_EQ(ler(chrome), antigo);
      // The old Chrome manifest comes back with its content and its 0600 mode.
      EXPECT_EQ(modo(chrome), 0600u);
    } else {
      EXPECT_FALSE(fs::exists(config("google-chrome"))) << "folders made by the failed run stay behind";
    }
    EXPECT_FALSE(fs::exists(config("microsoft-edge") / kManifesto));
    EXPECT_EQ(ler(config(c.bloqueada) / "NativeMessagingHosts"), "arquivo no lugar da pasta");
    EXPECT_TRUE(fs::is_directory(config("vivaldi"))) << "a folder that was there stays";
    // After a failure the extension file is not written either.
    EXPECT_FALSE(fs::exists(config(kExterno)));
    // Nothing half-done is left beside any manifest.
    for (const auto& e : fs::recursive_directory_iterator(casa_ / ".config")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".br.com.kovpdf")) << e.path();
    }
  }
}

// A failure while the manifests are being put in place (a later browser's manifest path is
// a folder, which no file can replace): those already replaced come back as they were,
// byte for byte and with their mode, a symbolic link as the same link, and those this run
// created go away with the folders it made.
TEST_F(Registro, FalhaAoTrocarDevolveOsManifestosSubstituidos) {
  const fs::path chrome = config("google-chrome") / kManifesto;
  const fs::path edge = config("microsoft-edge") / kManifesto;
  const fs::path vivaldi = config("vivaldi") / kManifesto;
  // 49 is the byte count up to "fim", so the NUL byte and everything after it are part of the old
  // manifest.
  const std::string antigo = std::string("{\"path\":\"/opt/versao-antiga/kov-assinador\"}\n\x01\0fim", 49);
  escrever(chrome, antigo);
  fs::permissions(chrome, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const fs::path alvo = casa_ / "manifesto-de-outro";
  escrever(alvo, "outro");
  fs::create_directories(edge.parent_path());
  // The Edge manifest is a symbolic link, which must be restored as the same link, with its target
  // untouched.
  fs::create_symlink(alvo, edge);
  // The chromium folder exists, so installation creates NativeMessagingHosts in it. The rollback
  // must remove that folder again.
  fs::create_directories(config("chromium"));
  // The vivaldi manifest path is a folder that is not empty, so renaming over it fails after the
  // earlier manifests were already replaced.
  fs::create_directories(vivaldi / "dentro");

  auto r = kov::instalar({}, destino());
  ASSERT_FALSE(r);
  // The error names the failed rename and the vivaldi manifest path.
  EXPECT_NE(r.error()->Error().find("rename " + vivaldi.string()), std::string::npos) << r.error()->Error();
  EXPECT_EQ(ler(chrome), antigo);
  EXPECT_EQ(modo(chrome), 0600u);
  EXPECT_TRUE(fs::is_symlink(edge));
  EXPECT_EQ(fs::read_symlink(edge), alvo);
  EXPECT_EQ(ler(alvo), "outro");
  EXPECT_FALSE(fs::exists(config("chromium") / "NativeMessagingHosts"));
  EXPECT_TRUE(fs::is_directory(vivaldi / "dentro"));
  EXPECT_FALSE(fs::exists(config(kExterno)));
  for (const auto& e : fs::recursive_directory_iterator(casa_ / ".config")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".br.com.kovpdf")) << e.path();
  }
}

// Files are written beside their place and renamed over it: a symbolic link standing at a
// manifest's or the extension file's path is replaced, and what it points at is not touched.
TEST_F(Registro, LinkSimbolicoNoLugarDoArquivoNaoESeguido) {
  const fs::path alvo = casa_ / "alvo-precioso";
  escrever(alvo, "não mexa");
  // The target is made 0600 so any change to its mode through the links would show.
  fs::permissions(alvo, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  for (const fs::path& p : {config("google-chrome") / kManifesto, config(kExterno)}) {
    fs::create_directories(p.parent_path());
    fs::create_symlink(alvo, p);
  }
  ASSERT_TRUE(kov::instalar({}, destino()));
  EXPECT_EQ(ler(alvo), "não mexa");
  EXPECT_EQ(modo(alvo), 0600u);
  for (const fs::path& p : {config("google-chrome") / kManifesto, config(kExterno)}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(fs::is_symlink(p));
    EXPECT_TRUE(fs::is_regular_file(p));
    EXPECT_EQ(modo(p), 0644u);
  }
  EXPECT_EQ(origens(ler(config("google-chrome") / kManifesto)), origensPadrao());
  EXPECT_EQ(ler(config(kExterno)), kDocExterno);
}

// Executables a browser could not be pointed at are refused before anything is written.
TEST_F(Registro, ExecutavelQueNaoSeRegistra) {
  struct Caso {
    const char* nome;
    std::string exe;
    bool apagado;
    std::string trecho;  // part of the error text
  };
  // The executable path must be valid UTF-8. For the Latin-1 case, the error shows the path with
  // the invalid byte as U+FFFD. A path marked as deleted is refused too.
  const Caso casos[] = {
      {"pasta em Latin-1", "/home/jo\xe3o/kov-assinador", false, "/home/jo\uFFFDo/kov-assinador"},
      {"byte solto no nome", "/opt/kov\xff", false, "não é texto UTF-8"},
      {"apagado depois de começar", "/opt/kov/bin/kov-assinador", true, "apagado"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Destino d = destino(c.exe);
    d.exeApagado = c.apagado;
    auto r = kov::instalar({}, d);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error()->Error().find(c.trecho), std::string::npos) << r.error()->Error();
    // A refusal leaves nothing under the home, not even .config.
    EXPECT_FALSE(fs::exists(casa_ / ".config"));
  }
  // A path in UTF-8 with accents is fine.
  EXPECT_TRUE(kov::instalar({}, destino("/home/joão/kov-assinador")));
}

TEST_F(Registro, SemCaminhoDoExecutavelNadaEEscrito) {
  // An error from the path lookup is returned as it is, and nothing is written.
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
  // A second installation gives identical bytes.
  ASSERT_TRUE(kov::instalar({"--sem-extensao"}, destino()));
  EXPECT_EQ(ler(m), primeira);
  EXPECT_EQ(origens(primeira), origensPadrao());
}

TEST_F(Registro, DesinstalarRemoveSoOsNossos) {
  // Builds our own manifest document for a given path, with no extra ids.
  auto doc = [](const std::string& path) { return kov::documentoManifesto(path, {}); };
  const std::string outro = "/opt/outra/kov-assinador";
  struct Caso {
    const char* nome;
    std::string conteudo;
    bool removidoLinux, removidoMac, removidoSemExe;
  };
  // The columns give the expected result per platform and with an unknown executable. On macOS the
  // path comparison ignores letter case. With an unknown executable, any JSON object whose "path"
  // is a string or is absent is removed; non-objects and non-text paths stay.
  const Caso casos[] = {
      {"nosso", doc(kExe), true, true, true},
      // Linux file systems tell letter cases apart: another path, another program.
      {"outras letras", doc("/OPT/KOV/BIN/KOV-ASSINADOR"), false, true, true},
      {"outra instalação", doc(outro), false, false, true},
      {"não é JSON", "isto nao e JSON", false, false, false},
      {"JSON mas não objeto", "[\"/opt/kov/bin/kov-assinador\"]", false, false, false},
      {"objeto sem path", "{\"name\":\"x\"}", false, false, true},
      {"path que não é texto", "{\"path\":1}", false, false, false},
      // Only the member named exactly "path" counts, wherever the others stand.
      {"só PATH", "{\"PATH\":\"" + kExe + "\"}", false, false, true},
      {"path nosso e Path de outro depois", "{\"path\":\"" + kExe + "\",\"Path\":\"" + outro + "\"}", true, true,
       true},
      {"Path nosso antes do path de outro", "{\"Path\":\"" + kExe + "\",\"path\":\"" + outro + "\"}", false,
       false, true},
  };
  for (const auto* tabela : {&kov::tabelaLinux(), &kov::tabelaMac()}) {
    const bool mac = tabela == &kov::tabelaMac();
    // The first manifest always belongs to an always-present browser folder.
    const std::string manifesto = kov::manifestosNavegadores(casa_.string(), *tabela)[0];
    for (bool exeConhecido : {true, false}) {
      for (const Caso& c : casos) {
        SCOPED_TRACE(std::string(mac ? "mac, " : "linux, ") + (exeConhecido ? "" : "sem executável, ") + c.nome);
        escrever(manifesto, c.conteudo);
        escrever(config(kExterno), kDocExterno);
        auto exe = exeConhecido ? kov::Resultado<std::string>(kExe)
                                : kov::Resultado<std::string>(std::unexpected(kov::novoErro("x")));
        EXPECT_TRUE(kov::desinstalar(Destino{casa_.string(), tabela, exe}));
        // Picks the expected column: the unknown-executable one first, else the platform's.
        const bool removido = !exeConhecido ? c.removidoSemExe : mac ? c.removidoMac : c.removidoLinux;
        EXPECT_EQ(fs::exists(manifesto), !removido);
        // Uninstalling removes only the manifest: its folder and the extension file stay.
        EXPECT_TRUE(fs::is_directory(fs::path(manifesto).parent_path()));
        EXPECT_EQ(ler(config(kExterno)), kDocExterno);
      }
    }
  }
}

TEST_F(Registro, DesinstalarSemNadaInstaladoNaoFalha) {
  EXPECT_TRUE(kov::desinstalar(destino()));
  EXPECT_FALSE(fs::exists(casa_ / ".config"));
}

// The real entry points: this test program's own path, the home folder from HOME, and
// this flavour's browser table (its first browser always gets a manifest).
TEST_F(Registro, PontosDeEntradaUsamHomeEEsteExecutavel) {
  // HOME is saved and restored before any assertion. This way a failing check cannot leave HOME
  // pointing at the soon-deleted temporary folder.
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
  // Where /proc is present, the executable path must be the canonical form of /proc/self/exe.
  if (fs::exists("/proc/self/exe")) EXPECT_EQ(*exe, fs::canonical("/proc/self/exe").string());
  ASSERT_TRUE(r) << r.error()->Error();
  std::string caminho;
  // The installed manifest's path must be that same executable path.
  ASSERT_TRUE(kov::json::decodificar(doc, kov::json::Campos().texto("path", &caminho)));
  EXPECT_EQ(caminho, *exe);
  EXPECT_TRUE(d);
  EXPECT_FALSE(fs::exists(manifesto));
}

}  // namespace
