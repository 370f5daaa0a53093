// Finding certificate sources: the two registration formats other programs write, the
// makers' module table looked up in a folder tree of the test's own, the whole search
// over a temporary home with Chromium-family and Firefox databases, files that are no
// regular files, and modules a sandboxed browser could have written.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "apoio_pkcs11.h"
#include "certstore/pkcs11/fontes_linux.h"

namespace kov::teste {
namespace {

namespace fs = std::filesystem;
using namespace certstore::pkcs11;

// ---------------------------------------------------------------- pkcs11.txt

struct CasoLista {
  // The case's name is printed by PrintTo and becomes the parameterized test's suffix.
  const char* nome;
  const char* texto;
  // These are the expected entries in file order. Entries that the parser drops do not appear
  // here.
  std::vector<std::pair<std::string, std::string>> esperado;  // (name, library)
};
// Makes gtest print only the case's name instead of a byte dump of the struct.
void PrintTo(const CasoLista& c, std::ostream* o) { *o << c.nome; }

class ListaNss : public ::testing::TestWithParam<CasoLista> {};

// Only the name and library of each parsed entry are compared; no other field of the entry is
// checked here.
TEST_P(ListaNss, Modulos) {
  std::vector<std::pair<std::string, std::string>> obtido;
  for (const auto& e : ParseNssModuleList(GetParam().texto)) obtido.emplace_back(e.name, e.library);
  EXPECT_EQ(obtido, GetParam().esperado);
}

// What modutil writes: NSS's own entry first (empty library=), then one block per module.
constexpr const char* kComoModutil =
    "library=\n"
    "name=NSS Internal PKCS #11 Module\n"
    "parameters=configdir='sql:/home/u/.pki/nssdb' certPrefix='' keyPrefix='' secmod='secmod.db' flags= \n"
    "NSS=Flags=internal,critical trustOrder=75 cipherOrder=100 slotParams=(1={slotFlags=[ECC,RSA] askpw=any timeout=30})\n"
    "\n"
    "library=/usr/lib/libeTPkcs11.so\n"
    "name=eToken\n"
    "\n"
    "library=/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so\n"
    "name=p11-kit-proxy\n"
    "NSS=trustOrder=100\n"
    "\n"
    "library=/opt/Token Com Espaço/lib.so\n"
    "name=Token \"A3\"\n";

// From the cases below: a BOM and \r are stripped, and a block with no name= still yields an entry
// with an empty name. Every library= line at the start of a line begins a new entry even without a
// blank line between. Spaces around = and quotes around values are removed. Lines starting with #
// and indented lines are ignored. NSS's own modules are dropped. A bare library name is kept as
// written. Junk yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Formatos, ListaNss,
    ::testing::Values(
        CasoLista{"modutil", kComoModutil, {{"eToken", "/usr/lib/libeTPkcs11.so"}, {"Token \"A3\"", "/opt/Token Com Espaço/lib.so"}}},
        CasoLista{"vazio", "", {}},
        CasoLista{"so_interno", "library=\nname=NSS Internal PKCS #11 Module\n", {}},
        CasoLista{"crlf_e_bom", "\xEF\xBB\xBFlibrary=/a.so\r\nname=A\r\n\r\nlibrary=/b.so\r\n", {{"A", "/a.so"}, {"", "/b.so"}}},
        CasoLista{"sem_linha_em_branco", "library=/a.so\nname=A\nlibrary=/b.so\nname=B\n", {{"A", "/a.so"}, {"B", "/b.so"}}},
        CasoLista{"aspas_e_espacos", "library = \"/x y.so\" \nname='X'\n", {{"X", "/x y.so"}}},
        CasoLista{"comentario_e_continuacao", "# library=/nao.so\nlibrary=/a.so\n  library=/nao2.so\nname=A\n", {{"A", "/a.so"}}},
        CasoLista{"modulos_do_proprio_nss", "library=libnssckbi.so\nname=Builtin Roots\n\nlibrary=/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so\n\nlibrary=libnsssysinit.so\nname=NSS System database\n", {}},
        CasoLista{"nome_solto", "library=libsofthsm2.so\nname=S\n", {{"S", "libsofthsm2.so"}}},
        CasoLista{"lixo", "\x01\x02=\n=\n\n\n====\nlibrary", {}}),
    [](const auto& i) { return std::string(i.param.nome); });

// ---------------------------------------------------------------- profiles.ini

struct CasoPerfis {
  const char* nome;
  const char* texto;
  // The expected profiles, as (name, path, relative) tuples in file order.
  std::vector<std::tuple<std::string, std::string, bool>> esperado;  // (name, path, relative)
};
void PrintTo(const CasoPerfis& c, std::ostream* o) { *o << c.nome; }

class PerfisFirefox : public ::testing::TestWithParam<CasoPerfis> {};

// Compares only the name, the path and the relative flag of each parsed profile.
TEST_P(PerfisFirefox, Perfis) {
  std::vector<std::tuple<std::string, std::string, bool>> obtido;
  for (const auto& p : ParseFirefoxProfiles(GetParam().texto)) obtido.emplace_back(p.name, p.path, p.relative);
  EXPECT_EQ(obtido, GetParam().esperado);
}

// The Install and General sections carry keys that look like a profile's and must be ignored. The
// profiles come back in file order, so Profile1 comes before Profile0.
constexpr const char* kComoFirefox =
    "[Install4F96D1932A9F858E]\n"
    "Default=abcd1234.default-release\n"
    "Locked=1\n"
    "\n"
    "[Profile1]\n"
    "Name=default\n"
    "IsRelative=1\n"
    "Path=wxyz9876.default\n"
    "Default=1\n"
    "\n"
    "[Profile0]\n"
    "Name=default-release\n"
    "IsRelative=1\n"
    "Path=abcd1234.default-release\n"
    "\n"
    "[General]\n"
    "StartWithLastProfile=1\n"
    "Version=2\n";

// IsRelative=0 gives an absolute path. Without IsRelative, a path starting with / counts as
// absolute and anything else as relative. A section without Path yields nothing. A Path= outside a
// [ProfileN] section is ignored. An unclosed "[Profile0" header still yields its profile, and a
// lone "[" at the end adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Formatos, PerfisFirefox,
    ::testing::Values(
        CasoPerfis{"firefox", kComoFirefox,
                   {{"default", "wxyz9876.default", true}, {"default-release", "abcd1234.default-release", true}}},
        CasoPerfis{"absoluto", "[Profile0]\nName=Trabalho\nIsRelative=0\nPath=/dados/ff/trabalho\n",
                   {{"Trabalho", "/dados/ff/trabalho", false}}},
        CasoPerfis{"absoluto_sem_isrelative", "[Profile0]\nPath=/dados/p\n", {{"", "/dados/p", false}}},
        CasoPerfis{"relativo_sem_isrelative", "[Profile0]\nPath=p.default\n", {{"", "p.default", true}}},
        CasoPerfis{"sem_path", "[Profile0]\nName=X\nIsRelative=1\n", {}},
        CasoPerfis{"fora_de_perfil", "Path=solto\n[General]\nPath=geral\n[Install1]\nPath=x\n", {}},
        CasoPerfis{"crlf_comentarios", "\xEF\xBB\xBF; c\r\n[Profile0]\r\n# c\r\nName=A\r\nPath=a\r\n", {{"A", "a", true}}},
        CasoPerfis{"secao_aberta", "[Profile0\nPath=a\n[", {{"", "a", true}}},
        CasoPerfis{"vazio", "", {}}),
    [](const auto& i) { return std::string(i.param.nome); });

// ---------------------------------------------------------------- makers' modules

void escrever(const fs::path& p, const std::string& texto, mode_t modo = 0644) {
  // Parent folders are made first so one call can lay out a deep tree. The mode is then set with
  // chmod after writing, so the umask cannot clear the group or other write bits that 0664 and
  // 0646 ask for.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << texto;
  ::chmod(p.c_str(), modo);
}

// The lookup takes its folders and the owner it demands: a folder tree of the test's own
// stands for /usr, and the test's user for root.
TEST(ModulosDeFabricantes, SoArquivosDoDonoQueNinguemMaisAltera) {
  // This temporary folder stands for the system root; the maker folders in the table are looked up
  // under it.
  PastaTemp raiz;
  const fs::path lib = raiz.caminho() / "usr/lib";
  const fs::path lib64 = raiz.caminho() / "usr/lib64";
  escrever(lib / "libbom.so", "x");
  // libgrupo is writable by the group and liboutros by others; both must be refused.
  escrever(lib / "libgrupo.so", "x", 0664);
  escrever(lib / "liboutros.so", "x", 0646);
  escrever(raiz.caminho() / "opt/fab/lib/libpasta.so", "x");
  // A folder named like a library must not count as a module file.
  fs::create_directories(lib / "libpasta_e_diretorio.so");
  fs::create_directories(lib64);
  // The link makes lib64 reach the same file as lib; the expected list holds it only once, by its
  // lib path.
  fs::create_symlink(lib / "libbom.so", lib64 / "libbom.so");  // the same file twice
  // Each row is {maker, file, folder}. A null folder means the row is searched in the system
  // folders passed in.
  const std::vector<VendorModule> tabela = {
      {"Bom", "libbom.so", nullptr},        {"Grupo", "libgrupo.so", nullptr},
      {"Outros", "liboutros.so", nullptr},  {"Pasta", "libpasta.so", "/opt/fab/lib"},
      {"Ausente", "libausente.so", nullptr}, {"Dir", "libpasta_e_diretorio.so", nullptr},
  };
  const std::vector<std::string> pastas = {lib.string(), lib64.string()};

  // The arguments are the table, the system folders, the root that maker folders are resolved
  // under, and the owner each file must have.
  auto achados = FindVendorModules(tabela, pastas, raiz.caminho().string(), ::getuid());
  std::vector<std::string> caminhos;
  for (const auto& s : achados) {
    EXPECT_EQ(s.kind, SourceKind::Module);
    caminhos.push_back(s.path);
  }
  // Only libbom and libpasta pass, in table order. Grupo and Outros are writable by others,
  // Ausente does not exist, and Dir is a folder.
  EXPECT_EQ(caminhos, (std::vector<std::string>{(lib / "libbom.so").string(),
                                                (raiz.caminho() / "opt/fab/lib/libpasta.so").string()}));
  // Every file here belongs to the test's user, so demanding any other uid must leave nothing.
  EXPECT_TRUE(FindVendorModules(tabela, pastas, raiz.caminho().string(), ::getuid() + 1).empty())
      << "a file of another owner was offered";
}

TEST(ModulosDeFabricantes, TabelaEmbutida) {
  auto t = VendorModuleTable();
  ASSERT_FALSE(t.empty());
  bool eToken = false;
  // v.file is wrapped in std::string so the comparison is by content, not by pointer.
  for (const auto& v : t) eToken = eToken || std::string(v.file) == "libeTPkcs11.so";
  EXPECT_TRUE(eToken);
}

// Each row names a bare library file and, if any, a system folder no person's account
// can write; no row twice; and the modules ICP-Brasil users install are there.
TEST(ModulosDeFabricantes, TabelaBemFormada) {
  // These folders are searched for every row that names no folder of its own.
  const auto pastasDoSistema = VendorLibraryFolders();
  std::set<std::pair<std::string, std::string>> vistas;
  for (const VendorModule& v : VendorModuleTable()) {
    ASSERT_NE(v.maker, nullptr);
    ASSERT_NE(v.file, nullptr);
    const std::string fabricante = v.maker, arquivo = v.file, pasta = v.folder ? v.folder : "";
    SCOPED_TRACE(fabricante + " " + arquivo + " " + pasta);
    EXPECT_FALSE(fabricante.empty());
    // ".so" may sit anywhere in the name, which allows versioned names such as libcastle.so.1.0.0.
    EXPECT_TRUE(arquivo.starts_with("lib") && arquivo.find(".so") != std::string::npos);
    EXPECT_EQ(arquivo.find('/'), std::string::npos);
    if (v.folder != nullptr) {
      EXPECT_TRUE(pasta.starts_with("/usr/") || pasta.starts_with("/opt/")) << "outside the system's folders";
      EXPECT_FALSE(pasta.ends_with("/"));
      // The folder must already be in normal form, with no "." or ".." parts and no doubled
      // slashes.
      EXPECT_EQ(fs::path(pasta).lexically_normal().string(), pasta);
      EXPECT_EQ(std::find(pastasDoSistema.begin(), pastasDoSistema.end(), pasta), pastasDoSistema.end())
          << "a system folder is searched for every row already";
    }
    // The key is the pair (file, folder), so the same file under two different folders is not a
    // duplicate.
    EXPECT_TRUE(vistas.emplace(arquivo, pasta).second) << "the same row twice";
  }
  // An empty folder here means the row has no folder of its own.
  const std::pair<std::string, std::string> esperadas[] = {
      {"libepsng_p11.so", "/usr/local/ngsrv"},       {"libwdpkcs_icp.so", "/opt/watchdata/lib64"},
      {"libwdpkcs.so", "/opt/watchdata/lib64"},      {"libeToken.so", ""},
      {"libaetpkss.so", ""},                         {"libgclib.so", ""},
      {"libcastle.so.1.0.0", ""},                    {"libshuttle_p11v220.so", ""},
      {"libidop11.so", ""},
  };
  for (const auto& e : esperadas) EXPECT_TRUE(vistas.contains(e)) << e.first << " " << e.second;
}

// A row with a maker's folder costs one stat there, never one per system folder.
TEST(ModulosDeFabricantes, PastaDoFabricanteEOUnicoLugar) {
  // The file exists only in the system folder. The row's own folder, /opt/fab under the root, does
  // not exist, so an empty result shows the system folders were never consulted for this row.
  PastaTemp raiz;
  const fs::path lib = raiz.caminho() / "usr/lib";
  escrever(lib / "libso_na_pasta.so", "x");
  const std::vector<VendorModule> tabela = {{"Fab", "libso_na_pasta.so", "/opt/fab"}};
  EXPECT_TRUE(FindVendorModules(tabela, {lib.string()}, raiz.caminho().string(), ::getuid()).empty());
}

// ---------------------------------------------------------------- the whole search

TEST(Fontes, CasaComFirefoxClassicoSnapEFlatpak) {
  PastaTemp casa;
  const fs::path h = casa.caminho();
  // The internal entry, with an empty library, is dropped, which leaves module A.
  escrever(h / ".pki/nssdb/pkcs11.txt", "library=\nname=NSS Internal\n\nlibrary=/usr/lib/libA.so\nname=A\n");
  // Three profiles: a relative one, an absolute one outside the Firefox folder, and one whose
  // folder does not exist, which is not offered.
  escrever(h / ".mozilla/firefox/profiles.ini",
           "[Profile0]\nName=classico\nPath=c.default\n\n[Profile1]\nName=fora\nIsRelative=0\nPath=" +
               (h / "outro/lugar").string() + "\n\n[Profile2]\nName=sumiu\nPath=nao.existe\n");
  fs::create_directories(h / ".mozilla/firefox/c.default");
  escrever(h / ".mozilla/firefox/c.default/pkcs11.txt", "library=/usr/lib/libB.so\nname=B\n");
  fs::create_directories(h / "outro/lugar");
  escrever(h / "snap/firefox/common/.mozilla/firefox/profiles.ini", "[Profile0]\nName=snap\nPath=s.default\n");
  fs::create_directories(h / "snap/firefox/common/.mozilla/firefox/s.default");
  // Two flatpak profiles, one relative and one absolute, name the same folder, and it is expected
  // only once.
  escrever(h / ".var/app/org.mozilla.firefox/.mozilla/firefox/profiles.ini",
           "[Profile0]\nName=flatpak\nPath=f.default\n\n[Profile1]\nName=de novo\nIsRelative=0\nPath=" +
               (h / ".var/app/org.mozilla.firefox/.mozilla/firefox/f.default").string() + "\n");
  fs::create_directories(h / ".var/app/org.mozilla.firefox/.mozilla/firefox/f.default");

  // Only the home folder is set; every other place keeps its default.
  SourcePlaces lugares;
  lugares.home = h.string();
  const auto fontes = FindSources(lugares);
  std::vector<std::tuple<SourceKind, std::string, std::string>> obtido;
  for (const auto& s : fontes) {
    std::string p = s.path;
    // Paths under the home folder become "~/..." to match foundIn; module paths outside it stay
    // absolute.
    if (p.starts_with(h.string())) p = "~/" + fs::relative(s.path, h).string();
    obtido.emplace_back(s.kind, p, s.foundIn);
  }
  using K = SourceKind;
  // All databases come first: nssdb, then the classic profiles in file order, then snap, then
  // flatpak. The modules follow in the order their lists were read. A profile's foundIn is its
  // profiles.ini, and a module's foundIn is its pkcs11.txt.
  const std::vector<std::tuple<SourceKind, std::string, std::string>> esperado = {
      {K::Database, "~/.pki/nssdb", "~/.pki/nssdb"},
      {K::Database, "~/.mozilla/firefox/c.default", "~/.mozilla/firefox/profiles.ini"},
      {K::Database, "~/outro/lugar", "~/.mozilla/firefox/profiles.ini"},
      {K::Database, "~/snap/firefox/common/.mozilla/firefox/s.default", "~/snap/firefox/common/.mozilla/firefox/profiles.ini"},
      {K::Database, "~/.var/app/org.mozilla.firefox/.mozilla/firefox/f.default",
       "~/.var/app/org.mozilla.firefox/.mozilla/firefox/profiles.ini"},
      {K::Module, "/usr/lib/libA.so", "~/.pki/nssdb/pkcs11.txt"},
      {K::Module, "/usr/lib/libB.so", "~/.mozilla/firefox/c.default/pkcs11.txt"},
  };
  EXPECT_EQ(obtido, esperado);
}

// Shows a source's path under the test's home as "~/...", as the search shows foundIn.
std::string relativo(const fs::path& h, const std::string& p) {
  // The slash is required so a sibling such as ".../home2" is not rewritten; the home path itself
  // is not rewritten either.
  return p.starts_with(h.string() + "/") ? "~" + p.substr(h.string().size()) : p;
}

// Chrome since it moved its database, Chrome with a data folder of its own, the snap
// Chromium (reached through the snap's "current" link) and each Flathub Chromium-family
// browser: each database is offered; a folder two places lead to is offered once; a
// browser not in the list and a place with no folder are not.
TEST(Fontes, BancosDaFamiliaChromium) {
  PastaTemp raiz;
  const fs::path h = raiz.caminho() / "home";
  const fs::path dados = raiz.caminho() / "dados";
  // This is Chrome's newer place under ~/.local/share.
  fs::create_directories(h / ".local/share/pki/nssdb");
  fs::create_directories(dados / "pki/nssdb");
  fs::create_directories(h / "snap/chromium/2900/.pki/nssdb");
  // The link is relative; the expected path goes through "current", not through "2900".
  fs::create_directory_symlink("2900", h / "snap/chromium/current");
  const char* ids[] = {"com.google.Chrome", "com.microsoft.Edge", "com.brave.Browser", "com.vivaldi.Vivaldi",
                       "org.chromium.Chromium", "com.example.Outro"};
  for (const char* id : ids) fs::create_directories(h / ".var/app" / id / ".pki/nssdb");
  // Opera has no .pki/nssdb, and com.example.Outro is not a known browser, so neither is offered.
  fs::create_directories(h / ".var/app/com.opera.Opera");  // a browser folder without a database

  SourcePlaces lugares;
  lugares.home = h.string();
  // dataHome points outside the home folder, so its database shows as an absolute path.
  lugares.dataHome = dados.string();
  std::vector<std::string> obtido;
  for (const auto& s : FindSources(lugares)) {
    EXPECT_EQ(s.kind, SourceKind::Database);
    obtido.push_back(relativo(h, s.path));
  }
  // ~/.pki/nssdb is expected first even though this test never creates that folder.
  const std::vector<std::string> esperado = {
      "~/.pki/nssdb",
      "~/.local/share/pki/nssdb",
      (dados / "pki/nssdb").string(),
      "~/snap/chromium/current/.pki/nssdb",
      "~/.var/app/com.google.Chrome/.pki/nssdb",
      "~/.var/app/com.microsoft.Edge/.pki/nssdb",
      "~/.var/app/com.brave.Browser/.pki/nssdb",
      "~/.var/app/com.vivaldi.Vivaldi/.pki/nssdb",
      "~/.var/app/org.chromium.Chromium/.pki/nssdb",
  };
  EXPECT_EQ(obtido, esperado);

  // The data folder set to its default place names the same database: once.
  lugares.dataHome = (h / ".local/share").string();
  const auto fontes = FindSources(lugares);
  EXPECT_EQ(std::count_if(fontes.begin(), fontes.end(),
                          [&](const Source& s) { return fs::equivalent(s.path, h / ".local/share/pki/nssdb"); }),
            1);
}

// ---------------------------------------------------------------- files that are no files

struct CasoHostil {
  const char* nome;
  /// Spoils the home laid out by the fixture; `pipe` is the read end of a pipe this
  /// process holds (what a host's standard input is).
  std::function<void(const fs::path& h, int pipe)> estragar;
  std::string deixado;  ///< what is reported left out, as shown ("~/...")
  std::string motivo;   ///< part of the reason given
  std::string ausente;  ///< a source that must not be offered ("~/..."); empty: none
};
void PrintTo(const CasoHostil& c, std::ostream* o) { *o << c.nome; }

class ArquivosHostis : public ::testing::TestWithParam<CasoHostil> {};

// Any existing file is removed first, because mkfifo fails on a path that already exists.
void fifo(const fs::path& p) {
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}
void link(const fs::path& alvo, const fs::path& p) {
  fs::remove(p);
  fs::create_symlink(alvo, p);
}
// Rewrites profiles.ini with a single profile whose Path is given as is, bytes included.
void perfil(const fs::path& h, const std::string& path) {
  escrever(h / ".mozilla/firefox/profiles.ini", "[Profile0]\nName=p\nPath=" + path + "\n");
}

// Each search comes back (a pipe or a device opened for reading would hold it for ever),
// names what it left out, and offers neither that file nor what it would have led to.
TEST_P(ArquivosHostis, DeixadosDeLadoENomeados) {
  PastaTemp raiz;
  const fs::path h = raiz.caminho();
  // The intact home holds a module list and one profile with a cert9.db; each case then spoils one
  // piece of it.
  escrever(h / ".pki/nssdb/pkcs11.txt", "library=/usr/lib/libA.so\nname=A\n");
  escrever(h / ".mozilla/firefox/p.default/cert9.db", "x");
  perfil(h, "p.default");
  int p[2];
  // Both ends stay open during the search, so a read on the pipe would block instead of hitting
  // end of file. The pipe is closed only after SearchSources returns.
  ASSERT_EQ(::pipe(p), 0);
  GetParam().estragar(h, p[0]);

  SourcePlaces lugares;
  lugares.home = h.string();
  const SourceSearch busca = SearchSources(lugares);
  ::close(p[0]);
  ::close(p[1]);

  bool nomeado = false;
  for (const SkippedSource& d : busca.skipped) {
    // The shown text must match exactly, while the reason only has to contain the expected part.
    nomeado = nomeado || (d.shown == GetParam().deixado && d.reason.find(GetParam().motivo) != std::string::npos);
  }
  EXPECT_TRUE(nomeado) << "not named: " << GetParam().deixado << " " << GetParam().motivo;
  for (const Source& s : busca.sources) {
    EXPECT_NE(relativo(h, s.path), GetParam().ausente);
    // Nothing that the skipped file would have led to may be offered either.
    EXPECT_NE(s.foundIn, GetParam().deixado);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ArquivosHostis,
    ::testing::Values(
        CasoHostil{"profiles_ini_pipe", [](const fs::path& h, int) { fifo(h / ".mozilla/firefox/profiles.ini"); },
                   "~/.mozilla/firefox/profiles.ini", "pipe nomeado", "~/.mozilla/firefox/p.default"},
        CasoHostil{"pkcs11_txt_pipe", [](const fs::path& h, int) { fifo(h / ".pki/nssdb/pkcs11.txt"); },
                   "~/.pki/nssdb/pkcs11.txt", "pipe nomeado", ""},
        CasoHostil{"pkcs11_txt_entrada_do_processo",
                   [](const fs::path& h, int pipe) {
                     // Through /proc/self/fd, the link leads to this process's own pipe, which
                     // must be reported as a named pipe.
                     link("/proc/self/fd/" + std::to_string(pipe), h / ".pki/nssdb/pkcs11.txt");
                   },
                   "~/.pki/nssdb/pkcs11.txt", "pipe nomeado", ""},
        CasoHostil{"pkcs11_txt_dispositivo", [](const fs::path& h, int) { link("/dev/zero", h / ".pki/nssdb/pkcs11.txt"); },
                   "~/.pki/nssdb/pkcs11.txt", "dispositivo", ""},
        CasoHostil{"pkcs11_txt_pasta",
                   [](const fs::path& h, int) {
                     fs::remove(h / ".pki/nssdb/pkcs11.txt");
                     fs::create_directory(h / ".pki/nssdb/pkcs11.txt");
                   },
                   "~/.pki/nssdb/pkcs11.txt", "pasta", ""},
        CasoHostil{"pkcs11_txt_enorme",
                   [](const fs::path& h, int) {
                     // The text 5 << 20 is 5,242,880 '#' bytes after a valid line; the whole file
                     // is refused as too large rather than read in part.
                     escrever(h / ".pki/nssdb/pkcs11.txt", "library=/usr/lib/libA.so\n" + std::string(5 << 20, '#'));
                   },
                   "~/.pki/nssdb/pkcs11.txt", "grande demais", ""},
        CasoHostil{"cert9_pipe", [](const fs::path& h, int) { fifo(h / ".mozilla/firefox/p.default/cert9.db"); },
                   "~/.mozilla/firefox/p.default", "cert9.db é um pipe nomeado", "~/.mozilla/firefox/p.default"},
        CasoHostil{"key4_dispositivo",
                   [](const fs::path& h, int) { link("/dev/null", h / ".mozilla/firefox/p.default/key4.db"); },
                   "~/.mozilla/firefox/p.default", "key4.db é um dispositivo", "~/.mozilla/firefox/p.default"},
        CasoHostil{"diario_pipe",
                   [](const fs::path& h, int) { fifo(h / ".mozilla/firefox/p.default/cert9.db-journal"); },
                   "~/.mozilla/firefox/p.default", "cert9.db-journal é um pipe nomeado", "~/.mozilla/firefox/p.default"},
        CasoHostil{"nul_no_perfil",
                   [](const fs::path& h, int) { perfil(h, std::string("p.default\0outro", 15)); },
                   std::string("p.default\0outro", 15), "caractere de controle", "~/.mozilla/firefox/p.default"},
        CasoHostil{"controle_no_perfil",
                   [](const fs::path& h, int) {
                     fs::create_directory(h / ".mozilla/firefox/p.default\x1b[2J");
                     perfil(h, "p.default\x1b[2J");
                   },
                   "p.default\x1b[2J", "caractere de controle", "~/.mozilla/firefox/p.default\x1b[2J"},
        CasoHostil{"controle_no_modulo",
                   [](const fs::path& h, int) {
                     // The length of 38 keeps the NUL inside the library value. The shown value is
                     // those 22 bytes up to the newline (16 + 1 + 5).
                     escrever(h / ".pki/nssdb/pkcs11.txt", std::string("library=/usr/lib/libA.so\0/x.so\nname=A\n", 38));
                   },
                   std::string("/usr/lib/libA.so\0/x.so", 22), "caractere de controle", "/usr/lib/libA.so"}),
    [](const auto& i) { return std::string(i.param.nome); });

// A link to a regular file is a regular file: read, and nothing left out.
TEST(ArquivosHostis, LinkParaArquivoComumValeComoArquivo) {
  PastaTemp raiz;
  const fs::path h = raiz.caminho();
  escrever(h / "modulos.txt", "library=/usr/lib/libA.so\nname=A\n");
  fs::create_directories(h / ".pki/nssdb");
  fs::create_symlink(h / "modulos.txt", h / ".pki/nssdb/pkcs11.txt");
  SourcePlaces lugares;
  lugares.home = h.string();
  const SourceSearch busca = SearchSources(lugares);
  // A link to a regular file is followed; nothing is skipped, and the sources are the nssdb folder
  // itself plus module A.
  EXPECT_TRUE(busca.skipped.empty());
  ASSERT_EQ(busca.sources.size(), 2u);
  EXPECT_EQ(busca.sources[1].path, "/usr/lib/libA.so");
}

// ---------------------------------------------------------------- sandboxes

struct CasoCaixa {
  const char* nome;
  const char* banco;  ///< the database folder, under the home folder
  const char* caixa;  ///< the folder the sandboxed browser may write, under the home folder
  // A null ini means the database is found at a known Chromium-family place rather than through
  // profiles.ini.
  const char* ini;    ///< Firefox's profiles.ini leading to `banco`, or nullptr (a Chromium-family place)
};
void PrintTo(const CasoCaixa& c, std::ostream* o) { *o << c.nome; }

class Caixas : public ::testing::TestWithParam<CasoCaixa> {};

// A module a sandboxed browser's list names runs here only when that browser could not
// have written it: a file inside its own folder (even behind a link from outside) or
// elsewhere in the home folder is left out, named, with the reason; a system file is
// offered by its real path, so a link swapped afterwards changes nothing. The same names
// in the person's own ~/.pki/nssdb are the person's choice and are all offered.
TEST_P(Caixas, SoModulosQueONavegadorNaoPodiaEscrever) {
  const CasoCaixa& c = GetParam();
  PastaTemp raiz;
  const fs::path h = raiz.caminho() / "home";
  const fs::path sistema = raiz.caminho() / "sistema";
  const fs::path caixa = h / c.caixa;
  escrever(sistema / "libsistema.so", "x");
  escrever(caixa / "common/libdentro.so", "x");
  escrever(h / "Downloads/libbaixado.so", "x");
  // The link is in the system folder but leads into the sandbox, so it must be refused.
  fs::create_symlink(caixa / "common/libdentro.so", sistema / "libatalho.so");
  // The link is inside the sandbox but leads to a system file, so it is offered by the system
  // file's real path.
  fs::create_symlink(sistema / "libsistema.so", caixa / "common/libparafora.so");
  // The list has eight entries: sistema, link para fora, dentro, atalho, baixado, relativo, sumiu
  // and solto.
  const std::string lista = "library=" + (sistema / "libsistema.so").string() + "\nname=sistema\n\n" +
                            "library=" + (caixa / "common/libparafora.so").string() + "\nname=link para fora\n\n" +
                            "library=" + (caixa / "common/libdentro.so").string() + "\nname=dentro\n\n" +
                            "library=" + (sistema / "libatalho.so").string() + "\nname=atalho\n\n" +
                            "library=" + (h / "Downloads/libbaixado.so").string() + "\nname=baixado\n\n" +
                            "library=lib/librelativo.so\nname=relativo\n\n" +
                            "library=" + (sistema / "libsumiu.so").string() + "\nname=sumiu\n\n" +
                            "library=libsolto.so\nname=solto\n";
  const fs::path banco = h / c.banco;
  escrever(banco / "pkcs11.txt", lista);
  // For Firefox, the profile uses an absolute path to the database; Chromium places are found
  // without any ini.
  if (c.ini != nullptr) escrever(h / c.ini, "[Profile0]\nName=p\nIsRelative=0\nPath=" + banco.string() + "\n");
  // The same eight entries in the person's own list must all be offered, as the count of 8 below
  // checks.
  escrever(h / ".pki/nssdb/pkcs11.txt", lista);

  SourcePlaces lugares;
  lugares.home = h.string();
  const SourceSearch busca = SearchSources(lugares);
  const std::string lidaEm = relativo(h, (banco / "pkcs11.txt").string());

  std::vector<std::string> oferecidos, daPessoa;
  for (const Source& s : busca.sources) {
    if (s.foundIn == lidaEm) oferecidos.push_back(s.name);
    if (s.foundIn == "~/.pki/nssdb/pkcs11.txt") daPessoa.push_back(s.name);
    // Both "sistema" and "link para fora" must carry the canonical path of libsistema.so; only the
    // bare name "solto" is kept as written.
    if (s.foundIn == lidaEm && s.name != "solto") EXPECT_EQ(s.path, fs::canonical(sistema / "libsistema.so"));
  }
  // The offered entries keep list order; the other five are skipped.
  EXPECT_EQ(oferecidos, (std::vector<std::string>{"sistema", "link para fora", "solto"}));
  EXPECT_EQ(daPessoa.size(), 8u);

  // Each skipped entry from the sandboxed list is keyed by its path as written.
  std::map<std::string, std::string> deixados;  // path as written -> reason
  for (const SkippedSource& d : busca.skipped) {
    EXPECT_EQ(d.foundIn, lidaEm);
    deixados[d.path] = d.reason;
  }
  // Five entries are skipped. The reason for "dentro" names the sandbox folder. "atalho" is
  // refused for the same reason even though it is reached from outside. The downloaded file is in
  // the home folder, "relativo" is a relative path, and "sumiu" does not exist.
  const std::map<std::string, std::string> esperado = {
      {(caixa / "common/libdentro.so").string(), "dentro da pasta do navegador isolado (~/" + std::string(c.caixa) + ")"},
      {(sistema / "libatalho.so").string(), "dentro da pasta do navegador isolado"},
      {(h / "Downloads/libbaixado.so").string(), "pasta pessoal"},
      {"lib/librelativo.so", "relativo"},
      {(sistema / "libsumiu.so").string(), "não foi encontrado"},
  };
  // Equal sizes plus a match on every expected key means no other entry was skipped.
  ASSERT_EQ(deixados.size(), esperado.size());
  for (const auto& [caminho, motivo] : esperado) {
    SCOPED_TRACE(caminho);
    ASSERT_TRUE(deixados.contains(caminho));
    EXPECT_NE(deixados[caminho].find(motivo), std::string::npos) << deixados[caminho];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Navegadores, Caixas,
    ::testing::Values(CasoCaixa{"firefox_snap", "snap/firefox/common/.mozilla/firefox/s.default", "snap/firefox",
                                "snap/firefox/common/.mozilla/firefox/profiles.ini"},
                      CasoCaixa{"firefox_flatpak", ".var/app/org.mozilla.firefox/.mozilla/firefox/f.default",
                                ".var/app/org.mozilla.firefox", ".var/app/org.mozilla.firefox/.mozilla/firefox/profiles.ini"},
                      CasoCaixa{"chromium_snap", "snap/chromium/current/.pki/nssdb", "snap/chromium", nullptr},
                      CasoCaixa{"brave_flatpak", ".var/app/com.brave.Browser/.pki/nssdb", ".var/app/com.brave.Browser",
                                nullptr}),
    [](const auto& i) { return std::string(i.param.nome); });

}  // namespace
}  // namespace kov::teste
