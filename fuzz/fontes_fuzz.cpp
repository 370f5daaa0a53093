// The registration files other programs write: Firefox's profiles.ini and NSS's module
// lists (pkcs11.txt). Input: the profiles.ini text, a NUL, the pkcs11.txt text (without a
// NUL, the same text is both).
//
// Parsing must never crash and must give sane entries (no line break inside a value, no
// module of root certificates, an absolute path never taken as relative), and a file saved
// with Windows line ends or a byte-order mark must mean the same. One input in eight also
// lays both files out in a scratch home folder, with one profile folder and a sandboxed
// browser's database, and looks for sources there as the store does: no source path with
// a control character, a reason for everything left out, and no module the sandboxed
// browser's list names from inside the home folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "certstore/pkcs11/fontes_linux.h"

namespace certstore::pkcs11 {
// Where comparing two lists of entries finds them.
bool operator==(const NssModuleEntry& a, const NssModuleEntry& b) { return a.name == b.name && a.library == b.library; }
bool operator==(const FirefoxProfileEntry& a, const FirefoxProfileEntry& b) {
  return a.name == b.name && a.path == b.path && a.relative == b.relative;
}
}  // namespace certstore::pkcs11

namespace {

using namespace certstore::pkcs11;
namespace fs = std::filesystem;

void exigir(bool condicao) {
  if (!condicao) std::abort();
}

bool semQuebra(const std::string& s) { return s.find('\n') == std::string::npos; }

std::string comCRLF(std::string_view s) {
  std::string r;
  for (char c : s) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

std::string_view nomeBase(std::string_view p) {
  const auto b = p.rfind('/');
  return b == std::string_view::npos ? p : p.substr(b + 1);
}

void conferirListaNss(std::string_view texto) {
  const auto lista = ParseNssModuleList(texto);
  for (const NssModuleEntry& e : lista) {
    exigir(!e.library.empty() && semQuebra(e.library) && semQuebra(e.name));
    const std::string_view b = nomeBase(e.library);
    exigir(!b.starts_with("p11-kit-proxy.so") && !b.starts_with("libnssckbi.so") && !b.starts_with("p11-kit-trust.so"));
  }
  if (texto.find('\r') == std::string_view::npos) exigir(ParseNssModuleList(comCRLF(texto)) == lista);
  if (!texto.starts_with("\xEF\xBB\xBF")) exigir(ParseNssModuleList("\xEF\xBB\xBF" + std::string(texto)) == lista);
}

void conferirPerfis(std::string_view texto) {
  const auto perfis = ParseFirefoxProfiles(texto);
  for (const FirefoxProfileEntry& p : perfis) {
    exigir(!p.path.empty() && semQuebra(p.path) && semQuebra(p.name));
    if (p.path.starts_with('/')) exigir(!p.relative);
  }
  if (texto.find('\r') == std::string_view::npos) exigir(ParseFirefoxProfiles(comCRLF(texto)) == perfis);
  if (!texto.starts_with("\xEF\xBB\xBF")) exigir(ParseFirefoxProfiles("\xEF\xBB\xBF" + std::string(texto)) == perfis);
}

void gravar(const fs::path& p, std::string_view texto) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(texto.data(), static_cast<std::streamsize>(texto.size()));
}

// A scratch home folder with the Firefox and NSS folders, removed when the process ends.
struct Casa {
  fs::path raiz;
  Casa() {
    std::string modelo = (fs::temp_directory_path() / "kov-fuzz-fontes-XXXXXX").string();
    exigir(::mkdtemp(modelo.data()) != nullptr);
    raiz = modelo;
    fs::create_directories(raiz / ".pki" / "nssdb");
    fs::create_directories(raiz / ".mozilla" / "firefox" / "perfil.default");
    fs::create_directories(raiz / "snap" / "chromium" / "current" / ".pki" / "nssdb");
    gravar(raiz / "snap" / "chromium" / "current" / "libdentro.so", "x");
  }
  ~Casa() {
    std::error_code ec;
    fs::remove_all(raiz, ec);
  }
};

void procurarFontes(std::string_view ini, std::string_view lista) {
  static const Casa casa;
  const fs::path firefox = casa.raiz / ".mozilla" / "firefox";
  gravar(firefox / "profiles.ini", ini);
  gravar(casa.raiz / ".pki" / "nssdb" / "pkcs11.txt", lista);
  gravar(firefox / "perfil.default" / "pkcs11.txt", lista);
  const fs::path caixa = casa.raiz / "snap" / "chromium" / "current" / ".pki" / "nssdb";
  gravar(caixa / "pkcs11.txt", lista);

  SourcePlaces lugares;
  lugares.home = casa.raiz.string();
  lugares.vendorOwner = ::getuid();
  const SourceSearch busca = SearchSources(lugares);
  const auto& fontes = busca.sources;
  for (const SkippedSource& d : busca.skipped) exigir(!d.reason.empty() && !d.foundIn.empty());
  // The databases first, each folder once; then the modules the lists name.
  bool modulos = false;
  std::set<std::string> bancos;
  const std::string casaReal = fs::canonical(casa.raiz).string() + "/";
  for (const Source& f : fontes) {
    exigir(!f.path.empty() && !f.foundIn.empty());
    for (unsigned char c : f.path) exigir(c >= 0x20 && c != 0x7f);
    if (f.foundIn == "~/snap/chromium/current/.pki/nssdb/pkcs11.txt" && f.path.find('/') != std::string::npos) {
      exigir(f.path.starts_with('/') && !f.path.starts_with(casaReal));
    }
    if (f.kind == SourceKind::Module) {
      modulos = true;
    } else {
      exigir(!modulos && bancos.insert(f.path).second);
    }
  }
  exigir(!fontes.empty() && fontes.front().kind == SourceKind::Database);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string_view tudo(reinterpret_cast<const char*>(dados), tamanho);
  const auto nul = tudo.find('\0');
  const std::string_view ini = tudo.substr(0, nul);
  const std::string_view lista = nul == std::string_view::npos ? tudo : tudo.substr(nul + 1);
  conferirPerfis(ini);
  conferirListaNss(lista);
  if (tamanho % 8 == 1) procurarFontes(ini, lista);
  return 0;
}
