#include "certstore/pkcs11/fontes_linux.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "comum/pasta_pessoal.h"

namespace certstore::pkcs11 {

namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  const auto branco = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && branco(s.front())) s.remove_prefix(1);
  while (!s.empty() && branco(s.back())) s.remove_suffix(1);
  return s;
}

// Both formats are "key=value" lines; other programs write them, so quotes around a value
// are taken off and a line without "=" is no line at all.
bool keyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = trim(line.substr(0, eq));
  value = trim(line.substr(eq + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return true;
}

// Calls `fn` with each line, without its line break.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a BOM some editors leave
  while (!text.empty()) {
    const auto fim = text.find('\n');
    std::string_view line = text.substr(0, fim);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (fim == std::string_view::npos) break;
    text.remove_prefix(fim + 1);
  }
}

std::string_view baseName(std::string_view path) {
  const auto barra = path.rfind('/');
  return barra == std::string_view::npos ? path : path.substr(barra + 1);
}

// Modules a module list may name that are no place for a person's keys: p11-kit's proxy
// (its modules come from p11-kit's registry already), the modules of root certificates
// (NSS's built-in list, p11-kit's trust module) and NSS's system-database hook, which
// is no PKCS#11 module at all.
bool leftOut(std::string_view library) {
  const std::string_view b = baseName(library);
  return b.starts_with("p11-kit-proxy.so") || b.starts_with("libnssckbi.so") || b.starts_with("p11-kit-trust.so") ||
         b.starts_with("libnsssysinit.so");
}

}  // namespace

std::vector<NssModuleEntry> ParseNssModuleList(std::string_view text) {
  std::vector<NssModuleEntry> out;
  NssModuleEntry atual;
  bool temBiblioteca = false;
  auto fechar = [&] {
    if (temBiblioteca && !atual.library.empty() && !leftOut(atual.library)) out.push_back(std::move(atual));
    atual = NssModuleEntry{};
    temBiblioteca = false;
  };
  forEachLine(text, [&](std::string_view line) {
    if (trim(line).empty()) {  // a blank line ends a module
      fechar();
      return;
    }
    // Comments, and the continuation lines of a long parameter (they start with a blank).
    if (line.front() == '#' || line.front() == ' ' || line.front() == '\t') return;
    std::string_view k, v;
    if (!keyValue(line, k, v)) return;
    if (k == "library") {
      if (temBiblioteca) fechar();  // a list written without blank lines between modules
      atual.library = std::string(v);
      temBiblioteca = true;
    } else if (k == "name") {
      atual.name = std::string(v);
    }
  });
  fechar();
  return out;
}

std::vector<FirefoxProfileEntry> ParseFirefoxProfiles(std::string_view text) {
  std::vector<FirefoxProfileEntry> out;
  FirefoxProfileEntry atual;
  bool emPerfil = false;
  bool relativoDito = false;
  auto fechar = [&] {
    if (emPerfil && !atual.path.empty()) {
      if (!relativoDito) atual.relative = !atual.path.starts_with('/');
      if (atual.path.starts_with('/')) atual.relative = false;
      out.push_back(std::move(atual));
    }
    atual = FirefoxProfileEntry{};
    emPerfil = false;
    relativoDito = false;
  };
  forEachLine(text, [&](std::string_view raw) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    if (line.front() == '[') {
      fechar();
      const auto fim = line.find(']');
      const std::string_view secao = line.substr(1, fim == std::string_view::npos ? std::string_view::npos : fim - 1);
      emPerfil = secao.starts_with("Profile");
      return;
    }
    if (!emPerfil) return;
    std::string_view k, v;
    if (!keyValue(line, k, v)) return;
    if (k == "Name") {
      atual.name = std::string(v);
    } else if (k == "Path") {
      atual.path = std::string(v);
    } else if (k == "IsRelative") {
      atual.relative = v != "0";
      relativoDito = true;
    }
  });
  fechar();
  return out;
}

// ---------------------------------------------------------------- finding them

namespace {

// Registration files are small; a huge one is not read past this.
constexpr std::size_t kMaxFileSize = 1 << 20;

bool readSmallFile(const fs::path& p, std::string& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.clear();
  char buf[8192];
  while (f && out.size() < kMaxFileSize) {
    f.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(f.gcount()));
  }
  if (out.size() > kMaxFileSize) out.resize(kMaxFileSize);
  return true;
}

// How a path is shown to a person: under the home folder as "~/...".
std::string shown(const std::string& home, const std::string& path) {
  if (home.size() > 1 && path.starts_with(home) && (path.size() == home.size() || path[home.size()] == '/')) {
    std::string r = "~";
    r.append(path, home.size());
    return r;
  }
  return path;
}

// The same folder reached by two ways (a symbolic link, "a/../b") is one folder.
std::string identity(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal().string() : c.string();
}

}  // namespace

std::vector<VendorModule> VendorModuleTable() {
  static const VendorModule tabela[] = {
#include "certstore/pkcs11/vendor_modules_linux.inc"
  };
  return {std::begin(tabela), std::end(tabela)};
}

std::vector<std::string> VendorLibraryFolders() {
  return {"/usr/lib", "/usr/lib64", "/usr/lib/x86_64-linux-gnu", "/usr/local/lib"};
}

std::vector<Source> FindVendorModules(const std::vector<VendorModule>& table, const std::vector<std::string>& folders,
                                      const std::string& root, uid_t owner) {
  std::vector<Source> out;
  std::set<std::pair<dev_t, ino_t>> vistos;
  for (const VendorModule& v : table) {
    std::vector<std::string> pastas = folders;
    if (v.folder != nullptr) pastas.push_back(root + v.folder);
    for (const std::string& pasta : pastas) {
      const std::string caminho = pasta + "/" + v.file;
      struct stat st {};
      if (::stat(caminho.c_str(), &st) != 0) continue;
      // A library anyone but its owner may rewrite would run their code in ours.
      if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) continue;
      if (!vistos.insert({st.st_dev, st.st_ino}).second) continue;  // /usr/lib64 -> /usr/lib and the like
      out.push_back(Source{SourceKind::Module, caminho, v.maker, "tabela de módulos de fabricantes"});
    }
  }
  return out;
}

SourcePlaces DefaultSourcePlaces() {
  SourcePlaces p;
  p.home = kov::pastaPessoal();
  p.vendorTable = VendorModuleTable();
  p.vendorFolders = VendorLibraryFolders();
  p.vendorOwner = 0;
  return p;
}

std::vector<Source> FindSources(const SourcePlaces& places) {
  std::vector<Source> bancos;
  std::vector<Source> modulos;
  std::set<std::string> pastasVistas;
  const std::string& home = places.home;

  // A bare file name in a module list is found by the dynamic loader's search; the usual
  // library folders stand for it.
  auto resolver = [&](const std::string& lib) {
    if (lib.find('/') != std::string::npos) return lib;
    for (const std::string& pasta : places.vendorFolders) {
      std::error_code ec;
      const fs::path c = fs::path(pasta) / lib;
      if (fs::exists(c, ec)) return c.string();
    }
    return lib;
  };
  auto lerLista = [&](const fs::path& pasta) {
    std::string texto;
    if (!readSmallFile(pasta / "pkcs11.txt", texto)) return;
    const std::string onde = shown(home, (pasta / "pkcs11.txt").string());
    for (NssModuleEntry& e : ParseNssModuleList(texto)) {
      modulos.push_back(Source{SourceKind::Module, resolver(e.library), std::move(e.name), onde});
    }
  };
  auto banco = [&](const fs::path& pasta, std::string nome, std::string onde) {
    if (!pastasVistas.insert(identity(pasta)).second) return;
    bancos.push_back(Source{SourceKind::Database, pasta.string(), std::move(nome), std::move(onde)});
    lerLista(pasta);
  };

  if (!home.empty()) {
    const fs::path nssdb = fs::path(home) / ".pki" / "nssdb";
    banco(nssdb, shown(home, nssdb.string()), shown(home, nssdb.string()));

    // Firefox as packaged by the distribution, as a snap and as a flatpak.
    const fs::path raizes[] = {
        fs::path(home) / ".mozilla" / "firefox",
        fs::path(home) / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
        fs::path(home) / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox",
    };
    for (const fs::path& raiz : raizes) {
      std::string ini;
      if (!readSmallFile(raiz / "profiles.ini", ini)) continue;
      const std::string onde = shown(home, (raiz / "profiles.ini").string());
      for (const FirefoxProfileEntry& p : ParseFirefoxProfiles(ini)) {
        const fs::path pasta = p.relative ? raiz / p.path : fs::path(p.path);
        std::error_code ec;
        if (!fs::is_directory(pasta, ec)) continue;
        banco(pasta, "Firefox, perfil " + (p.name.empty() ? p.path : p.name), onde);
      }
    }
  }

  std::vector<Source> out = std::move(bancos);
  for (Source& m : modulos) out.push_back(std::move(m));
  for (Source& v : FindVendorModules(places.vendorTable, places.vendorFolders, places.vendorRoot, places.vendorOwner)) {
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace certstore::pkcs11
