// Finding certificate sources: the two registration formats other programs write, the
// makers' module table looked up in a folder tree of the test's own, and the whole search
// over a temporary home with classic, snap and flatpak Firefox profiles.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apoio_pkcs11.h"
#include "certstore/pkcs11/fontes_linux.h"

namespace kov::teste {
namespace {

namespace fs = std::filesystem;
using namespace certstore::pkcs11;

// ---------------------------------------------------------------- pkcs11.txt

struct CasoLista {
  const char* nome;
  const char* texto;
  std::vector<std::pair<std::string, std::string>> esperado;  // (name, library)
};
void PrintTo(const CasoLista& c, std::ostream* o) { *o << c.nome; }

class ListaNss : public ::testing::TestWithParam<CasoLista> {};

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
  std::vector<std::tuple<std::string, std::string, bool>> esperado;  // (name, path, relative)
};
void PrintTo(const CasoPerfis& c, std::ostream* o) { *o << c.nome; }

class PerfisFirefox : public ::testing::TestWithParam<CasoPerfis> {};

TEST_P(PerfisFirefox, Perfis) {
  std::vector<std::tuple<std::string, std::string, bool>> obtido;
  for (const auto& p : ParseFirefoxProfiles(GetParam().texto)) obtido.emplace_back(p.name, p.path, p.relative);
  EXPECT_EQ(obtido, GetParam().esperado);
}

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
  fs::create_directories(p.parent_path());
  std::ofstream(p) << texto;
  ::chmod(p.c_str(), modo);
}

// The lookup takes its folders and the owner it demands: a folder tree of the test's own
// stands for /usr, and the test's user for root.
TEST(ModulosDeFabricantes, SoArquivosDoDonoQueNinguemMaisAltera) {
  PastaTemp raiz;
  const fs::path lib = raiz.caminho() / "usr/lib";
  const fs::path lib64 = raiz.caminho() / "usr/lib64";
  escrever(lib / "libbom.so", "x");
  escrever(lib / "libgrupo.so", "x", 0664);
  escrever(lib / "liboutros.so", "x", 0646);
  escrever(raiz.caminho() / "opt/fab/lib/libpasta.so", "x");
  fs::create_directories(lib / "libpasta_e_diretorio.so");
  fs::create_directories(lib64);
  fs::create_symlink(lib / "libbom.so", lib64 / "libbom.so");  // the same file twice
  const std::vector<VendorModule> tabela = {
      {"Bom", "libbom.so", nullptr},        {"Grupo", "libgrupo.so", nullptr},
      {"Outros", "liboutros.so", nullptr},  {"Pasta", "libpasta.so", "/opt/fab/lib"},
      {"Ausente", "libausente.so", nullptr}, {"Dir", "libpasta_e_diretorio.so", nullptr},
  };
  const std::vector<std::string> pastas = {lib.string(), lib64.string()};

  auto achados = FindVendorModules(tabela, pastas, raiz.caminho().string(), ::getuid());
  std::vector<std::string> caminhos;
  for (const auto& s : achados) {
    EXPECT_EQ(s.kind, SourceKind::Module);
    caminhos.push_back(s.path);
  }
  EXPECT_EQ(caminhos, (std::vector<std::string>{(lib / "libbom.so").string(),
                                                (raiz.caminho() / "opt/fab/lib/libpasta.so").string()}));
  EXPECT_TRUE(FindVendorModules(tabela, pastas, raiz.caminho().string(), ::getuid() + 1).empty())
      << "a file of another owner was offered";
}

TEST(ModulosDeFabricantes, TabelaEmbutida) {
  auto t = VendorModuleTable();
  ASSERT_FALSE(t.empty());
  bool eToken = false;
  for (const auto& v : t) eToken = eToken || std::string(v.file) == "libeTPkcs11.so";
  EXPECT_TRUE(eToken);
}

// ---------------------------------------------------------------- the whole search

TEST(Fontes, CasaComFirefoxClassicoSnapEFlatpak) {
  PastaTemp casa;
  const fs::path h = casa.caminho();
  escrever(h / ".pki/nssdb/pkcs11.txt", "library=\nname=NSS Internal\n\nlibrary=/usr/lib/libA.so\nname=A\n");
  escrever(h / ".mozilla/firefox/profiles.ini",
           "[Profile0]\nName=classico\nPath=c.default\n\n[Profile1]\nName=fora\nIsRelative=0\nPath=" +
               (h / "outro/lugar").string() + "\n\n[Profile2]\nName=sumiu\nPath=nao.existe\n");
  fs::create_directories(h / ".mozilla/firefox/c.default");
  escrever(h / ".mozilla/firefox/c.default/pkcs11.txt", "library=/usr/lib/libB.so\nname=B\n");
  fs::create_directories(h / "outro/lugar");
  escrever(h / "snap/firefox/common/.mozilla/firefox/profiles.ini", "[Profile0]\nName=snap\nPath=s.default\n");
  fs::create_directories(h / "snap/firefox/common/.mozilla/firefox/s.default");
  escrever(h / ".var/app/org.mozilla.firefox/.mozilla/firefox/profiles.ini",
           "[Profile0]\nName=flatpak\nPath=f.default\n\n[Profile1]\nName=de novo\nIsRelative=0\nPath=" +
               (h / ".var/app/org.mozilla.firefox/.mozilla/firefox/f.default").string() + "\n");
  fs::create_directories(h / ".var/app/org.mozilla.firefox/.mozilla/firefox/f.default");

  SourcePlaces lugares;
  lugares.home = h.string();
  const auto fontes = FindSources(lugares);
  std::vector<std::tuple<SourceKind, std::string, std::string>> obtido;
  for (const auto& s : fontes) {
    std::string p = s.path;
    if (p.starts_with(h.string())) p = "~/" + fs::relative(s.path, h).string();
    obtido.emplace_back(s.kind, p, s.foundIn);
  }
  using K = SourceKind;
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

}  // namespace
}  // namespace kov::teste
