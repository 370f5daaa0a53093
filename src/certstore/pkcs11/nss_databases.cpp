// NSS databases: the software token's initialisation parameters (one read-only slot per
// folder), loading the token by hand, SQLite's cache limit, and the list of databases a
// store reads.
#include "certstore/pkcs11/nss_databases.h"

#include <dlfcn.h>

#include <filesystem>
#include <set>

#include "certstore/pkcs11/paths.h"

namespace certstore::pkcs11 {
namespace {

// NSS's parameter syntax quotes with ' and escapes with a backslash.
std::string nssQuoted(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') r += '\\';
    r += c;
  }
  return r + "'";
}

// NSS's software token is one per process: a second store reuses the live one when it
// opens the same folders and cannot open others meanwhile.
std::weak_ptr<Module> gSoftokn;
std::string gSoftoknKey;

// Each database is a slot of its own, numbered from here in the order given (NSS keeps
// the numbers below for its own slots).
constexpr CK_SLOT_ID kFirstDatabaseSlot = 4;

// Characters NSS's parameter syntax would need nested escapes for inside a token list;
// a folder whose path has one is not opened rather than opened wrongly.
bool nssSafe(const std::string& dir) { return dir.find_first_of("'\\\"[]<>{}()") == std::string::npos; }

// The initialisation string that opens every folder of `dirs` read-only, one slot each.
std::string softoknParameters(const std::vector<std::string>& dirs) {
  std::string p = "configdir=" + nssQuoted("sql:" + dirs.front()) +
                  " certPrefix='' keyPrefix='' secmod='secmod.db' flags=readOnly tokens=<";
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    p += (i ? " " : "") + std::to_string(kFirstDatabaseSlot + i) + "=[configdir=" + nssQuoted("sql:" + dirs[i]) +
         " tokenDescription='NSS Certificate DB' flags=readOnly]";
  }
  return p + ">";
}

// NSS keeps the pages it reads from its databases in SQLite's page cache for as long as
// the process lives, and a listing reads the row of every private key once. Each of those
// pages would take fresh memory, whose first write is a page fault; with SQLite's soft
// heap limit set, the cache reuses its pages, and a page read again comes from the
// kernel's cache. Only the copy of SQLite the NSS token
// already loaded is touched; a token built with its own copy is left as it is. The limit
// holds for that copy in the whole process (a module that stores its objects with the same
// SQLite shares it) and changes only how much SQLite keeps cached.
void limitSqliteCache() {
  constexpr long long kLimit = 128 * 1024;
  void* sqlite = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (sqlite == nullptr) return;
  using SoftHeapLimit = long long (*)(long long);
  if (auto limit = reinterpret_cast<SoftHeapLimit>(dlsym(sqlite, "sqlite3_soft_heap_limit64"))) limit(kLimit);
  dlclose(sqlite);
}

kov::Resultado<std::shared_ptr<Module>> loadSoftokn(const std::string& path, const std::vector<std::string>& dirs) {
  std::string chave;
  for (const auto& d : dirs) chave += d + '\n';
  if (auto vivo = gSoftokn.lock()) {
    if (gSoftoknKey == chave) return vivo;
    return kov::falha("NSS software token already open for other folders");
  }
  if (path.empty()) return kov::falha("libsoftokn3.so not found");
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    return kov::falha("dlopen " + path + ": " + (e ? e : "failed"));
  }
  auto obter = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  if (obter == nullptr) return kov::falha(path + ": no C_GetFunctionList");
  limitSqliteCache();
  CK_FUNCTION_LIST* f = nullptr;
  if (Rv r = call("C_GetFunctionList", obter, &f); !r.ok()) return kov::falha(r.error(Origin::Database));
  // Read-only, every folder: Firefox may be running on its profile, and nothing here
  // ever writes a database.
  std::string params = softoknParameters(dirs);
  // NSS reads its parameters from the field standard PKCS#11 reserves, and expects one
  // more (NULL) pointer after it.
  struct {
    CK_C_INITIALIZE_ARGS args;
    void* nssReserved;
  } init{};
  init.args.flags = CKF_OS_LOCKING_OK;
  init.args.pReserved = params.data();
  init.nssReserved = nullptr;
  if (Rv r = P11(f, C_Initialize, &init.args); !r.ok()) return kov::falha(r.error(Origin::Database));
  auto m = std::make_shared<Module>(Module::Kind::Softokn, f, "NSS", path, Origin::Database);
  gSoftokn = m;
  gSoftoknKey = chave;
  return m;
}

}  // namespace

NssDatabases::NssDatabases(const Settings& settings) : softoknPath_(settings.softoknPath) {
  std::set<std::string> vistas;
  auto juntar = [&](const std::string& dir, std::string name, std::string foundIn) {
    if (dir.empty() || !vistas.insert(realPath(dir)).second) return;
    Database d;
    d.dir = dir;
    d.name = name.empty() ? shownPath(dir) : std::move(name);
    d.foundIn = std::move(foundIn);
    std::error_code ec;
    d.present = std::filesystem::exists(std::filesystem::path(dir) / "cert9.db", ec);
    if (d.present && !nssSafe(dir)) d.error = "o caminho tem caracteres que o NSS não aceita";
    list_.push_back(std::move(d));
  };
  juntar(settings.databaseDir, "", "");
  for (const Source& s : settings.sources) {
    if (s.kind == SourceKind::Database) juntar(s.path, s.name, s.foundIn);
  }
}

bool NssDatabases::any() const {
  return std::any_of(list_.begin(), list_.end(), [](const Database& d) { return d.present && d.error.empty(); });
}

kov::Resultado<std::shared_ptr<Module>> NssDatabases::open() {
  if (module_) return module_;
  const std::string lib = softoknPath_.empty() ? FindSoftokn() : softoknPath_;
  auto abrir = [&] {
    std::vector<std::string> dirs;
    for (Database& d : list_) {
      if (!d.present || !d.error.empty()) continue;
      d.slot = kFirstDatabaseSlot + dirs.size();
      dirs.push_back(d.dir);
    }
    if (dirs.empty()) return kov::Resultado<std::shared_ptr<Module>>(kov::falha("no NSS database"));
    return loadSoftokn(lib, dirs);
  };
  auto m = abrir();
  if (!m) {
    // NSS opens all its folders or none: one broken database (a damaged profile) must
    // not hide the others, so each is tried alone and the ones that fail are left out.
    int abertos = 0;
    for (Database& d : list_) {
      if (!d.present || !d.error.empty()) continue;
      if (auto so = loadSoftokn(lib, {d.dir})) {
        ++abertos;
      } else {
        d.error = so.error()->Error();
      }
    }
    if (abertos == 0) return m;
    m = abrir();
    if (!m) return m;
  }
  module_ = *m;
  return module_;
}

std::string FindSoftokn() {
  static const char* const pastas[] = {
      "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib/i386-linux-gnu",
      "/usr/lib/arm-linux-gnueabihf", "/usr/lib64", "/usr/lib",
  };
  for (const char* p : pastas) {
    for (const char* sub : {"", "/nss"}) {
      std::filesystem::path c = std::filesystem::path(std::string(p) + sub) / "libsoftokn3.so";
      std::error_code ec;
      if (std::filesystem::is_regular_file(c, ec)) return c.string();
    }
  }
  return "";
}

}  // namespace certstore::pkcs11
