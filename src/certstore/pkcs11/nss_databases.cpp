// NSS databases: the software token's initialisation parameters (one read-only slot per
// folder), loading the token by hand, SQLite's cache limit, and the list of databases a
// store reads.
#include "certstore/pkcs11/nss_databases.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "certstore/pkcs11/paths.h"
#include "certstore/pkcs11/session.h"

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

// Each database is a slot of its own, numbered from the first (NSS keeps the numbers below
// for its own slots) up to the last NSS accepts for a database. With more databases than
// that, a slot is pointed at one database after another, through NSS's crypto slot.
constexpr CK_SLOT_ID kFirstDatabaseSlot = 4;
constexpr CK_SLOT_ID kLastDatabaseSlot = 100;
constexpr std::size_t kDatabaseSlots = kLastDatabaseSlot - kFirstDatabaseSlot + 1;
constexpr CK_SLOT_ID kCryptoSlot = 1;
constexpr const char* kTokenLabel = "NSS Certificate DB";
// NSS's own object class and attribute that open a database in a slot: vendor-defined
// numbers under NSS's vendor tag ("NSCP").
constexpr CK_ULONG kNssVendor = 0x4E534350UL;
constexpr CK_OBJECT_CLASS kNewSlot = (CKO_VENDOR_DEFINED | kNssVendor) + 5;
constexpr CK_ATTRIBUTE_TYPE kSlotParameters = (CKA_VENDOR_DEFINED | kNssVendor) + 24;
// NSS's crypto slot alone, with no database behind it.
constexpr const char* kCryptoSlotEntry = "1=[flags=readOnly,noCertDB,noKeyDB]";

// Characters NSS's parameter syntax would need nested escapes for inside a token list;
// a folder whose path has one is not opened rather than opened wrongly.
bool nssSafe(const std::string& dir) { return dir.find_first_of("'\\\"[]<>{}()") == std::string::npos; }

// One read-only database slot of a token list.
std::string tokenEntry(CK_SLOT_ID slot, const std::string& dir, const std::string& label) {
  return std::to_string(slot) + "=[configdir=" + nssQuoted("sql:" + dir) + " tokenDescription=" + nssQuoted(label) +
         " flags=readOnly]";
}

// The parameters that open the slots of `tokens`, read-only; `configdir` is the folder NSS
// wants named for the token as a whole.
std::string softoknParameters(const std::string& configdir, const std::string& tokens) {
  return "configdir=" + nssQuoted("sql:" + configdir) +
         " certPrefix='' keyPrefix='' secmod='secmod.db' flags=readOnly tokens=<" + tokens + ">";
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

kov::Resultado<std::shared_ptr<Module>> loadSoftokn(const std::string& path, const std::string& key,
                                                     std::string params) {
  if (auto alive = gSoftokn.lock()) {
    if (gSoftoknKey == key) return alive;
    return kov::falha("NSS software token already open for other folders");
  }
  if (path.empty()) return kov::falha("libsoftokn3.so not found");
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    return kov::falha("dlopen " + path + ": " + (e ? e : "failed"));
  }
  auto fetch = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  if (fetch == nullptr) return kov::falha(path + ": no C_GetFunctionList");
  limitSqliteCache();
  CK_FUNCTION_LIST* f = nullptr;
  if (Rv r = call("C_GetFunctionList", fetch, &f); !r.ok()) return kov::falha(r.error(Origin::Database));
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
  gSoftoknKey = key;
  return m;
}

}  // namespace

// Which database each slot of NSS's token holds. One per token, as the token is one per
// process; used from the request's thread only, as every call on the databases is.
struct NssDatabases::SlotTable {
  struct Entry {
    std::string dir;
    std::string label;
    CK_SLOT_ID slot = 0;
  };
  CK_FUNCTION_LIST* f = nullptr;
  std::vector<Entry> byNumber;
  std::vector<int> occupant = std::vector<int>(kDatabaseSlots, -1);

  // Opens database `number` in its slot, through the crypto slot, unless it is there.
  kov::Resultado<void> point(int number) {
    const Entry& d = byNumber[static_cast<std::size_t>(number)];
    int& owner = occupant[d.slot - kFirstDatabaseSlot];
    if (owner == number) return {};
    owner = -1;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    if (Rv r = P11(f, C_OpenSession, kCryptoSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h); !r.ok()) {
      return kov::falha(r.error(Origin::Database));
    }
    Session session(f, h);
    // NSS reads the text up to its NUL.
    std::string slotParams = softoknParameters(d.dir, tokenEntry(d.slot, d.dir, d.label));
    CK_OBJECT_CLASS objectClass = kNewSlot;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                             {kSlotParameters, slotParams.data(), static_cast<CK_ULONG>(slotParams.size() + 1)}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (Rv r = P11(f, C_CreateObject, h, tmpl, 2, &object); !r.ok()) return kov::falha(r.error(Origin::Database));
    owner = number;
    return {};
  }

  // The database a listing saw in `slot` under `label`, back in that slot.
  kov::Resultado<void> pointBack(CK_SLOT_ID slot, const std::string& label) {
    for (std::size_t n = 0; n < byNumber.size(); ++n) {
      if (byNumber[n].slot == slot && byNumber[n].label == label) return point(static_cast<int>(n));
    }
    return kov::falha("NSS database of slot " + std::to_string(slot) + " not known");
  }
};

namespace {
// The live token's table, shared by the stores that reuse the token.
std::weak_ptr<NssDatabases::SlotTable> gSlotTable;
}  // namespace

NssDatabases::NssDatabases(const Settings& settings) : softoknPath_(settings.softoknPath) {
  std::set<std::string> seen;
  auto join = [&](const std::string& dir, std::string name, std::string foundIn) {
    if (dir.empty() || !seen.insert(realPath(dir)).second) return;
    Database d;
    d.dir = dir;
    d.name = name.empty() ? shownPath(dir) : std::move(name);
    d.foundIn = std::move(foundIn);
    std::error_code ec;
    d.present = std::filesystem::exists(std::filesystem::path(dir) / "cert9.db", ec);
    if (d.present && !nssSafe(dir)) d.error = "o caminho tem caracteres que o NSS não aceita";
    d.usable = d.present && d.error.empty();
    list_.push_back(std::move(d));
  };
  join(settings.databaseDir, "", "");
  for (const Source& s : settings.sources) {
    if (s.kind == SourceKind::Database) join(s.path, s.name, s.foundIn);
  }
}

NssDatabases::~NssDatabases() = default;

bool NssDatabases::any() const {
  return std::any_of(list_.begin(), list_.end(), [](const Database& d) { return d.usable; });
}

kov::Resultado<std::shared_ptr<Module>> NssDatabases::open() {
  if (module_) return module_;
  const std::string lib = softoknPath_.empty() ? FindSoftokn() : softoknPath_;
  auto table = std::make_shared<SlotTable>();
  std::vector<Database*> opened;
  std::string key;
  for (Database& d : list_) {
    if (!d.usable || !d.error.empty()) continue;
    d.number = static_cast<int>(opened.size());
    d.slot = kFirstDatabaseSlot + static_cast<CK_SLOT_ID>(opened.size() % kDatabaseSlots);
    opened.push_back(&d);
    key += d.dir + '\n';
  }
  if (opened.empty()) return kov::falha("no NSS database");
  // Past the slots there are, databases share slots, and the label tells them apart.
  const bool rotation = opened.size() > kDatabaseSlots;
  for (Database* d : opened) {
    d->label = rotation ? std::string(kTokenLabel) + " " + std::to_string(d->number + 1) : kTokenLabel;
    table->byNumber.push_back(SlotTable::Entry{d->dir, d->label, d->slot});
  }
  const std::size_t firsts = std::min(opened.size(), kDatabaseSlots);
  const std::string& folder = opened.front()->dir;
  if (auto live = gSlotTable.lock(); live && gSoftokn.lock() && gSoftoknKey == key) table = live;
  // Read-only, every folder: Firefox may be running on its profile, and nothing here
  // ever writes a database.
  std::string tokens = rotation ? kCryptoSlotEntry : "";
  for (std::size_t i = 0; i < firsts; ++i) {
    const Database& d = *opened[i];
    tokens += (tokens.empty() ? "" : " ") + tokenEntry(d.slot, d.dir, d.label);
  }
  const bool alive = gSoftokn.lock() != nullptr;
  auto m = loadSoftokn(lib, key, softoknParameters(folder, tokens));
  if (m && !alive) {
    for (std::size_t i = 0; i < firsts; ++i) table->occupant[i] = static_cast<int>(i);
  } else if (!m) {
    // NSS opens all its folders or none: one broken database (a damaged profile) must
    // not hide the others, so NSS starts with its crypto slot alone and each database is
    // added to it on its own; the ones that fail are left out.
    m = loadSoftokn(lib, key, softoknParameters(folder, kCryptoSlotEntry));
    if (!m) return m;
    table->f = (*m)->f();
    for (std::size_t i = 0; i < firsts; ++i) {
      if (auto r = table->point(static_cast<int>(i)); !r) opened[i]->error = r.error()->Error();
    }
  }
  table->f = (*m)->f();
  if (rotation) {
    (*m)->beforeUse = [table](CK_SLOT_ID slot, const std::string& label) { return table->pointBack(slot, label); };
  }
  gSlotTable = table;
  module_ = *m;
  table_ = std::move(table);
  return module_;
}

kov::Resultado<void> NssDatabases::ready(Database& d) {
  if (!table_ || d.number < 0 || !d.error.empty()) return {};
  auto r = table_->point(d.number);
  if (!r) d.error = r.error()->Error();
  return r;
}

std::string FindSoftokn() {
  static const char* const folders[] = {
      "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib/i386-linux-gnu",
      "/usr/lib/arm-linux-gnueabihf", "/usr/lib64", "/usr/lib",
  };
  for (const char* p : folders) {
    for (const char* sub : {"", "/nss"}) {
      std::filesystem::path c = std::filesystem::path(std::string(p) + sub) / "libsoftokn3.so";
      std::error_code ec;
      if (std::filesystem::is_regular_file(c, ec)) return c.string();
    }
  }
  return "";
}

}  // namespace certstore::pkcs11
