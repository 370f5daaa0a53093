#include "certstore/pkcs11/fontes_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>

#include "comum/pasta_pessoal.h"

namespace certstore::pkcs11 {

namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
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
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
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
  NssModuleEntry current;
  bool hasLibrary = false;
  auto close = [&] {
    if (hasLibrary && !current.library.empty() && !leftOut(current.library)) out.push_back(std::move(current));
    current = NssModuleEntry{};
    hasLibrary = false;
  };
  forEachLine(text, [&](std::string_view line) {
    if (trim(line).empty()) {  // a blank line ends a module
      close();
      return;
    }
    // Comments, and the continuation lines of a long parameter (they start with a blank).
    if (line.front() == '#' || line.front() == ' ' || line.front() == '\t') return;
    std::string_view k, v;
    if (!keyValue(line, k, v)) return;
    if (k == "library") {
      if (hasLibrary) close();  // a list written without blank lines between modules
      current.library = std::string(v);
      hasLibrary = true;
    } else if (k == "name") {
      current.name = std::string(v);
    }
  });
  close();
  return out;
}

std::vector<FirefoxProfileEntry> ParseFirefoxProfiles(std::string_view text) {
  std::vector<FirefoxProfileEntry> out;
  FirefoxProfileEntry current;
  bool inProfile = false;
  bool relativeGiven = false;
  auto close = [&] {
    if (inProfile && !current.path.empty()) {
      if (!relativeGiven) current.relative = !current.path.starts_with('/');
      if (current.path.starts_with('/')) current.relative = false;
      out.push_back(std::move(current));
    }
    current = FirefoxProfileEntry{};
    inProfile = false;
    relativeGiven = false;
  };
  forEachLine(text, [&](std::string_view raw) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    if (line.front() == '[') {
      close();
      const auto end = line.find(']');
      const std::string_view section = line.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
      inProfile = section.starts_with("Profile");
      return;
    }
    if (!inProfile) return;
    std::string_view k, v;
    if (!keyValue(line, k, v)) return;
    if (k == "Name") {
      current.name = std::string(v);
    } else if (k == "Path") {
      current.path = std::string(v);
    } else if (k == "IsRelative") {
      current.relative = v != "0";
      relativeGiven = true;
    }
  });
  close();
  return out;
}

// ---------------------------------------------------------------- finding them

namespace {

// Registration files are small; a bigger one is no registration file.
constexpr std::size_t kMaxFileSize = 4 << 20;

// What a file that is not a regular file is, for a person.
std::string notRegular(mode_t mode) {
  if (S_ISFIFO(mode)) return "é um pipe nomeado, não um arquivo comum";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "é um dispositivo, não um arquivo comum";
  if (S_ISSOCK(mode)) return "é um socket, não um arquivo comum";
  if (S_ISDIR(mode)) return "é uma pasta, não um arquivo comum";
  return "não é um arquivo comum";
}

// Why `path` is not a file to use, or "" when it is a regular file (a link to one counts)
// of at most `limit` bytes; `missing` when there is nothing there at all. Nothing is
// opened: a pipe or a device would block or act on being opened.
std::string checkRegular(const std::string& path, std::size_t limit, bool& missing, struct stat& st) {
  missing = false;
  if (::stat(path.c_str(), &st) != 0) {
    missing = errno == ENOENT || errno == ENOTDIR;
    return missing ? "" : "não pôde ser lido";
  }
  if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode);
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return "é grande demais para um arquivo de configuração";
  return "";
}

// Reads a registration file: "" and its text in `out` when it is a regular file of bounded
// size, else why not (`missing`: not there). Opened without blocking, and checked again
// once open, in case another file took its place in between.
std::string readRegularFile(const std::string& path, std::string& out, bool& missing) {
  struct stat before {};
  if (std::string cause = checkRegular(path, kMaxFileSize, missing, before); !cause.empty() || missing) return cause;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "não pôde ser lido";
  struct stat st {};
  std::string cause;
  if (::fstat(fd, &st) != 0) {
    cause = "não pôde ser lido";
  } else if (!S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
    cause = "foi trocado enquanto era lido";
  } else {
    out.clear();
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        cause = "não pôde ser lido";
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > kMaxFileSize) {
        cause = "é grande demais para um arquivo de configuração";
        break;
      }
    }
  }
  ::close(fd);
  return cause;
}

// The files NSS opens in a database folder: the databases and the journals SQLite reads
// beside them.
constexpr const char* kDatabaseFiles[] = {"cert9.db", "key4.db", "cert9.db-journal", "key4.db-journal",
                                          "cert9.db-wal", "key4.db-wal"};

// Why the database in `dir` must not be handed to NSS, or "" when each of its files that
// exists is a regular file.
std::string databaseFilesProblem(const fs::path& dir) {
  for (const char* name : kDatabaseFiles) {
    bool absent = false;
    struct stat st {};
    const std::string cause = checkRegular((dir / name).string(), SIZE_MAX, absent, st);
    if (!cause.empty()) return std::string(name) + " " + cause;
  }
  return "";
}

// A path with a control character (a NUL above all, which cuts the path where the C
// functions read it) names some other folder than the one written.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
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

bool inside(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Chromium-family browsers Flathub ships; each keeps its database in its own folder.
constexpr const char* kFlatpakChromiums[] = {"com.google.Chrome", "com.microsoft.Edge", "com.brave.Browser",
                                             "com.vivaldi.Vivaldi", "org.chromium.Chromium"};

}  // namespace

std::vector<VendorModule> VendorModuleTable() {
  static const VendorModule entries[] = {
#include "certstore/pkcs11/vendor_modules_linux.inc"
  };
  return {std::begin(entries), std::end(entries)};
}

std::vector<std::string> VendorLibraryFolders() {
  return {"/usr/lib", "/usr/lib64", "/usr/lib/x86_64-linux-gnu", "/usr/local/lib"};
}

std::vector<Source> FindVendorModules(const std::vector<VendorModule>& table, const std::vector<std::string>& folders,
                                      const std::string& root, uid_t owner) {
  std::vector<Source> out;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const VendorModule& v : table) {
    const std::vector<std::string> folderList = v.folder != nullptr ? std::vector<std::string>{root + v.folder} : folders;
    for (const std::string& folderPath : folderList) {
      const std::string filePath = folderPath + "/" + v.file;
      struct stat st {};
      if (::stat(filePath.c_str(), &st) != 0) continue;
      // A library anyone but its owner may rewrite would run their code in ours.
      if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) continue;
      if (!seen.insert({st.st_dev, st.st_ino}).second) continue;  // /usr/lib64 -> /usr/lib and the like
      out.push_back(Source{SourceKind::Module, filePath, v.maker, "tabela de módulos de fabricantes"});
    }
  }
  return out;
}

SourcePlaces DefaultSourcePlaces() {
  SourcePlaces p;
  p.home = kov::pastaPessoal();
  // Where NSS and the browsers put the person's data; like HOME, only an absolute path
  // means a place.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d != nullptr && d[0] == '/') p.dataHome = d;
  p.vendorTable = VendorModuleTable();
  p.vendorFolders = VendorLibraryFolders();
  p.vendorOwner = 0;
  return p;
}

SourceSearch SearchSources(const SourcePlaces& places) {
  std::vector<Source> databases;
  std::vector<Source> modules;
  std::vector<SkippedSource> outside;
  std::set<std::string> seenFolders;
  const std::string& home = places.home;
  const std::string homeReal = home.empty() ? "" : identity(home);

  auto leave = [&](const std::string& path, std::string reason, std::string foundIn) {
    outside.push_back(SkippedSource{path, shown(home, path), std::move(reason), std::move(foundIn)});
  };
  // Reads a registration file; a missing one is no finding, anything else unusable is.
  auto read = [&](const fs::path& p, std::string& contents, const std::string& where) {
    bool absent = false;
    const std::string cause = readRegularFile(p.string(), contents, absent);
    if (!cause.empty()) leave(p.string(), cause, where);
    return cause.empty() && !absent;
  };

  // A bare file name in a module list is found by the dynamic loader's search; the usual
  // library folders stand for it.
  auto resolve = [&](const std::string& lib) {
    if (lib.find('/') != std::string::npos) return lib;
    for (const std::string& folderPath : places.vendorFolders) {
      std::error_code ec;
      const fs::path c = fs::path(folderPath) / lib;
      if (fs::exists(c, ec)) return c.string();
    }
    return lib;
  };
  // Why a module a sandboxed browser's list names must not run here, or "" (and the file
  // it leads to in `real`). Whatever the browser could write from inside its sandbox would
  // otherwise run outside it, in us; the real file is what is loaded, so changing a link
  // afterwards changes nothing.
  auto outsideSandbox = [&](const std::string& lib, const std::string& sandbox, std::string& real) -> std::string {
    real = lib;
    if (lib.find('/') == std::string::npos) return "";  // the loader's own search, system folders only
    if (!lib.starts_with('/')) return "o caminho é relativo e não diz onde o arquivo está";
    std::unique_ptr<char, decltype(&std::free)> r(::realpath(lib.c_str(), nullptr), &std::free);
    if (!r) return "o arquivo não foi encontrado";
    real = r.get();
    if (inside(real, identity(sandbox))) {
      return "está dentro da pasta do navegador isolado (" + shown(home, sandbox) +
             "), que o próprio navegador pode alterar; não é carregado fora do isolamento";
    }
    if (inside(real, homeReal)) {
      return "está na pasta pessoal, onde um navegador isolado pode escrever; não é carregado fora do isolamento";
    }
    return "";
  };
  auto readList = [&](const fs::path& folderPath, const std::string& sandbox) {
    std::string contents;
    const fs::path list = folderPath / "pkcs11.txt";
    const std::string where = shown(home, list.string());
    if (!read(list, contents, where)) return;
    for (NssModuleEntry& e : ParseNssModuleList(contents)) {
      if (hasControl(e.library)) {
        leave(e.library, "o caminho do módulo tem um caractere de controle", where);
        continue;
      }
      std::string filePath = resolve(e.library);
      if (!sandbox.empty()) {
        std::string real;
        if (std::string cause = outsideSandbox(filePath, sandbox, real); !cause.empty()) {
          leave(filePath, std::move(cause), where);
          continue;
        }
        filePath = std::move(real);
      }
      modules.push_back(Source{SourceKind::Module, std::move(filePath), std::move(e.name), where});
    }
  };
  // A database folder and the module list beside it. `always`: offered even when absent,
  // so the diagnostics say it was looked for. `sandbox`: the folder the browser that owns
  // it may write, for the modules its list names.
  auto database = [&](const fs::path& folderPath, std::string name, std::string where, bool always, const std::string& sandbox) {
    if (hasControl(folderPath.string())) {
      leave(folderPath.string(), "o caminho tem um caractere de controle", where);
      return;
    }
    std::error_code ec;
    if (!always && !fs::is_directory(folderPath, ec)) return;
    if (!seenFolders.insert(identity(folderPath)).second) return;
    if (std::string cause = databaseFilesProblem(folderPath); !cause.empty()) {
      leave(folderPath.string(), std::move(cause), where);
      return;
    }
    databases.push_back(Source{SourceKind::Database, folderPath.string(), std::move(name), std::move(where)});
    readList(folderPath, sandbox);
  };
  auto homeDatabase = [&](const fs::path& folderPath, bool always, const std::string& sandbox = "") {
    const std::string name = shown(home, folderPath.string());
    database(folderPath, name, name, always, sandbox);
  };

  if (!home.empty()) {
    const fs::path h(home);
    // The Chromium family's shared database: the old place, and where NSS puts it when the
    // old place does not exist (either may hold what the person imported).
    homeDatabase(h / ".pki" / "nssdb", true);
    homeDatabase(h / ".local" / "share" / "pki" / "nssdb", false);
    if (!places.dataHome.empty()) homeDatabase(fs::path(places.dataHome) / "pki" / "nssdb", false);
    // Sandboxed Chromium-family browsers keep their own, inside the folder they may write.
    homeDatabase(h / "snap" / "chromium" / "current" / ".pki" / "nssdb", false, (h / "snap" / "chromium").string());
    for (const char* id : kFlatpakChromiums) {
      const fs::path app = h / ".var" / "app" / id;
      homeDatabase(app / ".pki" / "nssdb", false, app.string());
    }

    // Firefox as packaged by the distribution, as a snap and as a flatpak.
    struct Firefox {
      fs::path rootDir;
      std::string sandbox;
    };
    const Firefox firefoxes[] = {
        {h / ".mozilla" / "firefox", ""},
        {h / "snap" / "firefox" / "common" / ".mozilla" / "firefox", (h / "snap" / "firefox").string()},
        {h / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox",
         (h / ".var" / "app" / "org.mozilla.firefox").string()},
    };
    for (const Firefox& ff : firefoxes) {
      std::string ini;
      const std::string where = shown(home, (ff.rootDir / "profiles.ini").string());
      if (!read(ff.rootDir / "profiles.ini", ini, where)) continue;
      for (const FirefoxProfileEntry& p : ParseFirefoxProfiles(ini)) {
        if (hasControl(p.path)) {
          leave(p.path, "o caminho do perfil \"" + p.name + "\" tem um caractere de controle", where);
          continue;
        }
        const fs::path folderPath = p.relative ? ff.rootDir / p.path : fs::path(p.path);
        std::error_code ec;
        if (!fs::is_directory(folderPath, ec)) continue;
        database(folderPath, "Firefox, perfil " + (p.name.empty() ? p.path : p.name), where, false, ff.sandbox);
      }
    }
  }

  SourceSearch out;
  out.sources = std::move(databases);
  for (Source& m : modules) out.sources.push_back(std::move(m));
  for (Source& v : FindVendorModules(places.vendorTable, places.vendorFolders, places.vendorRoot, places.vendorOwner)) {
    out.sources.push_back(std::move(v));
  }
  out.skipped = std::move(outside);
  return out;
}

std::vector<Source> FindSources(const SourcePlaces& places) { return SearchSources(places).sources; }

}  // namespace certstore::pkcs11
