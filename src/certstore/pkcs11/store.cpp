#include <dlfcn.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include "certstore/pkcs11/internal.h"
#include "certstore/pkcs11/p11kit.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "comum/pasta_pessoal.h"
#include "comum/resumo.h"

namespace certstore::pkcs11 {

// ---------------------------------------------------------------- small helpers

namespace {

// Error texts reach the page that asked; the person's home folder (and with it the user
// name) stays out of them.
std::string shownPath(const std::string& path) {
  const std::string home = kov::pastaPessoal();
  if (home.size() > 1 && path.starts_with(home) && (path.size() == home.size() || path[home.size()] == '/')) {
    return "~" + path.substr(home.size());
  }
  return path;
}

}  // namespace

std::string trimmed(const unsigned char* s, std::size_t n) {
  std::size_t fim = n;
  while (fim > 0 && (s[fim - 1] == ' ' || s[fim - 1] == '\0')) --fim;
  return std::string(reinterpret_cast<const char*>(s), fim);
}

Session::~Session() {
  if (!open_ || f_ == nullptr) return;
  // Errors here change nothing for the caller: the session is gone either way.
  if (loggedIn_) (void)P11(f_, C_Logout, h_);
  (void)P11(f_, C_CloseSession, h_);
}

Session::Session(Session&& o) noexcept : f_(o.f_), h_(o.h_), open_(o.open_), loggedIn_(o.loggedIn_) {
  o.open_ = false;
}

namespace {

// Ceilings on what a module's answers may make us allocate: far beyond any real token,
// far below what would exhaust memory. A module past them is broken, and costs an error
// for it alone.
constexpr std::size_t kMaxObjects = 65536;
constexpr CK_ULONG kMaxSlots = 4096;
constexpr CK_ULONG kMaxAttributeSize = 1 << 20;

}  // namespace

kov::Resultado<std::vector<CK_OBJECT_HANDLE>> findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                                      CK_ATTRIBUTE* tmpl, CK_ULONG n, Origin origin) {
  if (Rv r = P11(f, C_FindObjectsInit, s, tmpl, n); !r.ok()) return kov::falha(r.error(origin));
  std::vector<CK_OBJECT_HANDLE> todos;
  std::array<CK_OBJECT_HANDLE, 64> lote;
  for (;;) {
    // A module whose search never ends (it keeps filling every batch) would grow the
    // list for ever; no token holds this many objects.
    if (todos.size() >= kMaxObjects) {
      (void)P11(f, C_FindObjectsFinal, s);
      return kov::falha(tokenError("C_FindObjects: more than " + std::to_string(kMaxObjects) + " objects", std::nullopt, origin));
    }
    CK_ULONG achados = 0;
    Rv r = P11(f, C_FindObjects, s, lote.data(), static_cast<CK_ULONG>(lote.size()), &achados);
    if (!r.ok()) {
      (void)P11(f, C_FindObjectsFinal, s);
      return kov::falha(r.error(origin));
    }
    // A module that reports more handles than it was given room for is not believed.
    achados = std::min<CK_ULONG>(achados, static_cast<CK_ULONG>(lote.size()));
    todos.insert(todos.end(), lote.begin(), lote.begin() + static_cast<std::ptrdiff_t>(achados));
    if (achados < lote.size()) break;
  }
  if (Rv r = P11(f, C_FindObjectsFinal, s); !r.ok()) return kov::falha(r.error(origin));
  return todos;
}

namespace {

// Room the first read gives each attribute: a typical certificate (ICP-Brasil ones run
// 1.5 to 2.5 KiB) and a key identifier (usually a SHA-1) fit, so one call almost always
// does; a larger value costs the two-call form.
CK_ULONG expectedSize(CK_ATTRIBUTE_TYPE t) { return t == CKA_VALUE ? 4096 : 256; }

// A missing attribute is reported per attribute (CK_UNAVAILABLE_INFORMATION) with one of
// these codes for the whole call; the other attributes are still valid.
bool usable(const Rv& r) { return r.ok() || r.rv == CKR_ATTRIBUTE_TYPE_INVALID || r.rv == CKR_ATTRIBUTE_SENSITIVE; }

void keepLengths(const std::vector<CK_ATTRIBUTE>& t, std::vector<Bytes>& values) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      values[i].clear();
    } else {
      values[i].resize(std::min<std::size_t>(values[i].size(), t[i].ulValueLen));  // never past what we own
    }
  }
}

// The sizes first, then the values.
Rv readAttributesSizedFirst(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                            const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>& values) {
  std::vector<CK_ATTRIBUTE> t(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) t[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
  Rv r = P11(f, C_GetAttributeValue, s, o, t.data(), static_cast<CK_ULONG>(t.size()));
  if (!usable(r)) return r;
  values.assign(types.size(), Bytes{});
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      t[i].ulValueLen = 0;
      continue;
    }
    // A length no attribute has (a module's garbage, or a value just below
    // CK_UNAVAILABLE_INFORMATION) sizes nothing: the object is unreadable.
    if (t[i].ulValueLen > kMaxAttributeSize) return Rv{"C_GetAttributeValue (length out of range)", CKR_GENERAL_ERROR};
    values[i].resize(t[i].ulValueLen);
    t[i].pValue = values[i].empty() ? nullptr : values[i].data();
  }
  r = P11(f, C_GetAttributeValue, s, o, t.data(), static_cast<CK_ULONG>(t.size()));
  if (!usable(r)) return r;
  keepLengths(t, values);
  return Rv{"C_GetAttributeValue", CKR_OK};
}

}  // namespace

Rv readAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                  const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>& values) {
  values.resize(types.size());
  std::vector<CK_ATTRIBUTE> t(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    values[i].resize(expectedSize(types[i]));
    t[i] = CK_ATTRIBUTE{types[i], values[i].data(), static_cast<CK_ULONG>(values[i].size())};
  }
  Rv r = P11(f, C_GetAttributeValue, s, o, t.data(), static_cast<CK_ULONG>(t.size()));
  if (r.rv == CKR_BUFFER_TOO_SMALL) return readAttributesSizedFirst(f, s, o, types, values);
  if (!usable(r)) return r;
  keepLengths(t, values);
  return Rv{"C_GetAttributeValue", CKR_OK};
}

TrustAnchors::~TrustAnchors() {
  if (store_ != nullptr) X509_STORE_free(store_);
}

namespace {

constexpr const char* kAnchorFolder = "/etc/ssl/certs";

}  // namespace

X509_STORE* TrustAnchors::get() {
  if (store_ != nullptr) return store_;
  X509_STORE* s = X509_STORE_new();
  if (s == nullptr) return nullptr;
  // The hashed folder is read one file at a time when a lookup needs it: far cheaper
  // than parsing the whole bundle for a chain or two.
  (void)X509_STORE_load_path(s, kAnchorFolder);
  store_ = s;
  return store_;
}

bool TrustAnchors::mayHoldIssuerOf(const kov::CertificadoX509& cert) const {
  // OpenSSL looks for <hash>.0, .1, ... and stops at the first missing one.
  const auto h = cert.hashDoEmissor();
  if (!h) return true;
  char file[64];
  std::snprintf(file, sizeof file, "/%08x.0", static_cast<unsigned>(*h));
  struct stat st {};
  return ::stat((std::string(kAnchorFolder) + file).c_str(), &st) == 0;
}

CertX509 TrustAnchors::parsed(X509* anchor) {
  if (auto it = parsed_.find(anchor); it != parsed_.end()) return it->second;
  unsigned char* der = nullptr;
  const int len = i2d_X509(anchor, &der);
  if (len <= 0) return nullptr;
  auto c = kov::CertificadoX509::analisar(BytesVista(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  if (!c) return nullptr;
  parsed_.emplace(anchor, *c);
  return *c;
}

// ---------------------------------------------------------------- modules

Module::Module(Kind kind, CK_FUNCTION_LIST* f, std::string name, std::string path, Origin origin,
               bool initialisedHere)
    : kind_(kind),
      f_(f),
      name_(std::move(name)),
      path_(std::move(path)),
      origin_(origin),
      initialisedHere_(initialisedHere) {}

Module::~Module() {
  switch (kind_) {
    case Kind::Softokn:
      // The library stays mapped: NSS keeps process-wide state that does not survive an
      // unload, and a later store may initialise it again.
      (void)P11(f_, C_Finalize, nullptr);
      break;
    case Kind::P11Kit:
      // Only p11-kit loads these modules, so it is open by now.
      if (initialisedHere_) (void)P11(f_, C_Finalize, nullptr);
      if (auto k = p11kit()) (*k)->module_release(f_);
      break;
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// A module is given up when one call into it has not returned for this long: it is hung,
// not slow, and the process never calls it again.
constexpr auto kCallLimit = std::chrono::seconds(5);
// A module whose calls keep returning (a slow card read object by object) is waited for,
// up to this long for the whole listing.
constexpr auto kListingLimit = std::chrono::seconds(20);
// What the survey says of a module that p11-kit itself could not load in time.
constexpr const char* kNoAnswer = "não respondeu em 5 s";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using FreePtr = std::unique_ptr<char, decltype(&std::free)>;

std::string takeString(char* s) {
  FreePtr p(s, &std::free);
  return p ? std::string(p.get()) : std::string();
}

bool isTrustPolicy(const P11Kit& k, CK_FUNCTION_LIST* m) {
  std::string v = takeString(k.config_option(m, "trust-policy"));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "yes" || v == "true";
}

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
// pages would take fresh memory, whose first write is a page fault (many microseconds on a
// virtual machine); with SQLite's soft heap limit set, the cache reuses its pages, and
// a page read again comes from the kernel's cache. Only the copy of SQLite the NSS token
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

// One identity as a slot showed it, before copies of the same certificate are merged.
struct Copy {
  std::string_view der;  // the certificate (its identity's own bytes)
  bool keySeen;  // its private key was found; false when the slot hides keys before login
  std::shared_ptr<P11Identity> identity;
};

// Keeps one identity per certificate, at the place of its first copy: a copy whose key was
// seen beats one whose key could not be checked before login, and between two unchecked
// copies the token's beats the database's (a password-protected database shows every
// certificate it holds, with a key or not). The other copies stay behind the chosen one,
// in the same order, for signing to fall back on; a token seen again through another
// module is not kept twice.
std::vector<std::shared_ptr<Identity>> mergeCopies(const std::vector<Copy>& copies) {
  auto rank = [](const Copy& c) {
    if (c.keySeen) return 0;
    return c.identity->origin() == Origin::Token ? 1 : 2;
  };
  std::map<std::string_view, std::vector<const Copy*>> groups;
  std::vector<std::string_view> order;
  for (const Copy& c : copies) {
    auto& g = groups[c.der];
    if (g.empty()) order.push_back(c.der);
    g.push_back(&c);
  }
  std::vector<std::shared_ptr<Identity>> out;
  for (std::string_view d : order) {
    auto& g = groups[d];
    std::stable_sort(g.begin(), g.end(), [&](const Copy* a, const Copy* b) { return rank(*a) < rank(*b); });
    std::set<std::string> places{g.front()->identity->place()};
    for (std::size_t i = 1; i < g.size(); ++i) {
      if (places.insert(g[i]->identity->place()).second) g.front()->identity->addAlternate(g[i]->identity);
    }
    out.push_back(g.front()->identity);
  }
  return out;
}

// Parsed certificates of the last listing by their DER: the same token is listed at every
// request, and parsing is the dearest step of a listing. Module threads use it side by
// side, and one that missed its deadline may still use it later. The same bytes always
// give the same object. Keys are views of the certificates' own bytes.
class ParseCache {
 public:
  // The certificates of `ders`, in order (nullptr where one does not parse).
  std::vector<CertX509> parsed(const std::vector<Bytes>& ders) {
    std::vector<CertX509> out(ders.size());
    std::vector<const Bytes*> missing;
    std::vector<std::size_t> where;
    {
      std::lock_guard<std::mutex> l(m_);
      for (std::size_t i = 0; i < ders.size(); ++i) {
        const std::string_view key = derOf(ders[i]);
        if (auto it = now_.find(key); it != now_.end()) {
          out[i] = it->second;
        } else if (auto antes = before_.find(key); antes != before_.end()) {
          out[i] = now_.emplace(derOf(antes->second->Raw()), antes->second).first->second;
        } else {
          missing.push_back(&ders[i]);
          where.push_back(i);
        }
      }
    }
    if (missing.empty()) return out;
    // Parsed outside the lock: another module's thread may list its own token meanwhile.
    std::vector<CertX509> fresh(missing.size());
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (auto x = kov::CertificadoX509::analisar(*missing[k])) fresh[k] = *x;
    }
    std::lock_guard<std::mutex> l(m_);
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (!fresh[k]) continue;
      // Another thread may have parsed the same bytes meanwhile: its object is the one.
      out[where[k]] = now_.emplace(derOf(fresh[k]->Raw()), fresh[k]).first->second;
    }
    return out;
  }
  void startListing() {
    std::lock_guard<std::mutex> l(m_);
    now_.clear();
  }
  // Certificates no longer present are forgotten.
  void endListing() {
    std::lock_guard<std::mutex> l(m_);
    before_.swap(now_);
    now_.clear();
  }

 private:
  static std::string_view derOf(const Bytes& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::mutex m_;
  std::map<std::string_view, CertX509> before_;
  std::map<std::string_view, CertX509> now_;
};

// What a scan needs besides the module; copied into every module's thread.
// Tokens already read in this listing, by maker, model and serial: a token two modules
// reach (OpenSC and the maker's own module, say) is read once.
class TokensSeen {
 public:
  // True when `info` names a token nobody claimed yet; it is then this caller's.
  bool claim(const CK_TOKEN_INFO& info) {
    const std::string serial = trimmed(info.serialNumber, sizeof info.serialNumber);
    if (serial.empty()) return true;  // nothing to tell two such tokens apart
    std::string k = trimmed(info.manufacturerID, sizeof info.manufacturerID) + '\n' +
                    trimmed(info.model, sizeof info.model) + '\n' + serial;
    std::lock_guard<std::mutex> l(m_);
    return seen_.insert(std::move(k)).second;
  }

 private:
  std::mutex m_;
  std::set<std::string> seen_;
};

struct ScanContext {
  std::shared_ptr<ParseCache> cache;
  std::shared_ptr<TrustAnchors> anchors;
  kov::ExecutorDialogo* dialogs = nullptr;
  std::shared_ptr<TokensSeen> tokens = std::make_shared<TokensSeen>();
};

kov::Resultado<std::vector<CK_SLOT_ID>> slotsOf(CK_FUNCTION_LIST* f, Origin o) {
  // A token plugged in between the count and the list makes the count too small: the
  // module says so (CKR_BUFFER_TOO_SMALL) and we count again, a few times.
  for (int vez = 0; vez < 3; ++vez) {
    CK_ULONG n = 0;
    if (Rv r = P11(f, C_GetSlotList, CK_TRUE, nullptr, &n); !r.ok()) return kov::falha(r.error(o));
    if (n > kMaxSlots) {
      return kov::falha(tokenError("C_GetSlotList: slot count out of range (" + std::to_string(n) + ")", std::nullopt, o));
    }
    std::vector<CK_SLOT_ID> ids(n);
    if (n == 0) return ids;
    Rv r = P11(f, C_GetSlotList, CK_TRUE, ids.data(), &n);
    if (r.rv == CKR_BUFFER_TOO_SMALL) continue;
    if (!r.ok()) return kov::falha(r.error(o));
    ids.resize(std::min<std::size_t>(n, ids.size()));
    return ids;
  }
  return kov::falha(tokenError("C_GetSlotList: slot count keeps changing", std::nullopt, o));
}

std::shared_ptr<Slot> slotOf(const std::shared_ptr<Module>& mod, CK_SLOT_ID id, const CK_TOKEN_INFO& info) {
  auto slot = std::make_shared<Slot>();
  slot->module = mod;
  slot->id = id;
  slot->label = trimmed(info.label, sizeof info.label);
  slot->serial = trimmed(info.serialNumber, sizeof info.serialNumber);
  slot->origin = mod->origin();
  return slot;
}

// The identity of the certificate whose DER has SHA-1 `sha1` on the token in `id`, when
// its private key shows without logging in; nullptr otherwise. Certificates are read one
// by one until that one, and only it is parsed.
std::shared_ptr<P11Identity> findOnSlot(const ScanContext& ctx, const std::shared_ptr<Module>& mod, CK_SLOT_ID id,
                                        const CK_TOKEN_INFO& info, BytesVista sha1) {
  CK_FUNCTION_LIST* f = mod->f();
  const Origin o = mod->origin();
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  if (!P11(f, C_OpenSession, id, CKF_SERIAL_SESSION, nullptr, nullptr, &h).ok()) return nullptr;
  Session sessao(f, h);
  CK_OBJECT_CLASS classeCert = CKO_CERTIFICATE;
  CK_ATTRIBUTE tCert[] = {{CKA_CLASS, &classeCert, sizeof classeCert}};
  auto certs = findAll(f, h, tCert, 1, o);
  if (!certs) return nullptr;
  const Bytes procurado(sha1.begin(), sha1.end());
  std::vector<Bytes> vals;
  for (CK_OBJECT_HANDLE c : *certs) {
    if (!readAttributes(f, h, c, {CKA_VALUE, CKA_ID}, vals).ok() || kov::sha1(vals[0]) != procurado) continue;
    auto x = kov::CertificadoX509::analisar(vals[0]);
    if (!x || (*x)->ehCA()) return nullptr;
    CK_OBJECT_CLASS classeChave = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tChave[] = {{CKA_CLASS, &classeChave, sizeof classeChave},
                             {CKA_ID, vals[1].empty() ? nullptr : vals[1].data(), static_cast<CK_ULONG>(vals[1].size())}};
    auto chaves = findAll(f, h, tChave, 2, o);
    if (!chaves || chaves->empty()) return nullptr;
    return std::make_shared<P11Identity>(slotOf(mod, id, info), *x, vals[1], nullptr, ctx.anchors, ctx.dialogs);
  }
  return nullptr;
}

// Adds the identities of one token to `out`.
kov::Resultado<void> scanSlot(const ScanContext& ctx, const std::shared_ptr<Module>& mod, CK_SLOT_ID id,
                              const CK_TOKEN_INFO& info, std::vector<Copy>& out) {
  CK_FUNCTION_LIST* f = mod->f();
  const Origin o = mod->origin();
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  if (Rv r = P11(f, C_OpenSession, id, CKF_SERIAL_SESSION, nullptr, nullptr, &h); !r.ok()) {
    return kov::falha(r.error(o));
  }
  Session sessao(f, h);

  // Only the class in the template: each extra attribute costs file-backed tokens a
  // read per object, and a certificate that is not X.509 fails to parse below anyway.
  CK_OBJECT_CLASS classeCert = CKO_CERTIFICATE;
  CK_ATTRIBUTE tCert[] = {{CKA_CLASS, &classeCert, sizeof classeCert}};
  auto certs = findAll(f, h, tCert, 1, o);
  if (!certs) return kov::falha(certs.error());

  // Every private key the token shows, by CKA_ID (paired with certificates below).
  struct Chaves {
    kov::Erro erro;
    std::size_t quantas = 0;
    std::set<Bytes> ids;
  };
  auto lerChaves = [f, o](CK_SESSION_HANDLE s) {
    Chaves r;
    CK_OBJECT_CLASS classeChave = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tChave[] = {{CKA_CLASS, &classeChave, sizeof classeChave}};
    auto handles = findAll(f, s, tChave, 1, o);
    if (!handles) {
      r.erro = handles.error();
      return r;
    }
    r.quantas = handles->size();
    std::vector<Bytes> v;
    for (CK_OBJECT_HANDLE k : *handles) {
      if (readAttributes(f, s, k, {CKA_ID}, v).ok()) r.ids.insert(v[0]);
    }
    return r;
  };
  struct Achado {
    CertX509 cert;
    Bytes id;
  };
  std::vector<Bytes> ders, ids;
  std::vector<Bytes> vals;
  for (CK_OBJECT_HANDLE c : *certs) {
    // An object removed between the search and this read (another program writing the
    // database) is simply no longer there.
    if (!readAttributes(f, h, c, {CKA_VALUE, CKA_ID}, vals).ok()) continue;
    // Copied at their size: the read's buffer has room for a large certificate.
    ders.emplace_back(vals[0].begin(), vals[0].end());
    ids.emplace_back(vals[1].begin(), vals[1].end());
  }
  const std::vector<CertX509> parsed = ctx.cache->parsed(ders);
  std::vector<Achado> achados;
  auto vizinhos = std::make_shared<std::vector<CertX509>>();
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i]) continue;
    vizinhos->push_back(parsed[i]);
    achados.push_back(Achado{parsed[i], std::move(ids[i])});
  }
  if (achados.empty()) return {};
  const Chaves chaves = lerChaves(h);
  if (chaves.erro) return kov::falha(chaves.erro);
  // A token that hides its keys until login: every end-entity certificate may have one.
  const bool chavesOcultas = (info.flags & CKF_LOGIN_REQUIRED) != 0 && chaves.quantas == 0;

  auto slot = slotOf(mod, id, info);
  for (auto& a : achados) {
    if (a.cert->ehCA()) continue;
    if (!chavesOcultas && !chaves.ids.contains(a.id)) continue;
    out.push_back(Copy{std::string_view(reinterpret_cast<const char*>(a.cert->Raw().data()), a.cert->Raw().size()),
                       !chavesOcultas,
                       std::make_shared<P11Identity>(slot, a.cert, a.id, vizinhos, ctx.anchors, ctx.dialogs)});
  }
  return {};
}

// Every initialised token of a module.
void scanModule(const ScanContext& ctx, const std::shared_ptr<Module>& mod, std::vector<Copy>& out) {
  CK_FUNCTION_LIST* f = mod->f();
  auto ids = slotsOf(f, mod->origin());
  if (!ids) return;
  for (CK_SLOT_ID id : *ids) {
    CK_TOKEN_INFO info{};
    if (!P11(f, C_GetTokenInfo, id, &info).ok()) continue;
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    if (!ctx.tokens->claim(info)) continue;
    if (Job::abandoned()) return;  // given up on while inside a call: touch it no more
    (void)scanSlot(ctx, mod, id, info, out);  // one bad token never hides the others
  }
}

std::vector<TokenReport> tokensOf(CK_FUNCTION_LIST* f, Origin o, std::string& erro) {
  std::vector<TokenReport> r;
  auto ids = slotsOf(f, o);
  if (!ids) {
    erro = ids.error()->Error();
    return r;
  }
  for (CK_SLOT_ID id : *ids) {
    CK_TOKEN_INFO info{};
    if (Rv rv = P11(f, C_GetTokenInfo, id, &info); !rv.ok()) continue;
    r.push_back(TokenReport{trimmed(info.label, sizeof info.label),
                            trimmed(info.manufacturerID, sizeof info.manufacturerID),
                            trimmed(info.model, sizeof info.model),
                            trimmed(info.serialNumber, sizeof info.serialNumber), info.flags, ""});
  }
  return r;
}

ModuleReport reportOf(const Module& m, bool trust) {
  ModuleReport r;
  r.name = m.name();
  r.path = m.path();
  r.trustPolicy = trust;
  CK_INFO info{};
  if (Rv rv = P11(m.f(), C_GetInfo, &info); rv.ok()) {
    r.description = trimmed(info.manufacturerID, sizeof info.manufacturerID);
    std::string d = trimmed(info.libraryDescription, sizeof info.libraryDescription);
    if (!d.empty()) r.description += (r.description.empty() ? "" : " — ") + d;
  }
  r.tokens = tokensOf(m.f(), m.origin(), r.error);
  return r;
}

// ---------------------------------------------------------------- token modules on threads

// One registered or explicitly named module. Shared with the threads that call into it;
// the fields a thread writes are read by the request thread only after that thread's job
// finished.
struct TokenModule {
  // Set when loaded, before any job.
  std::string name;
  std::string path;
  std::vector<std::string> foundIn;  // every place naming it, in the order met
  bool trust = false;
  std::string initReserved;  // p11-kit's x-init-reserved option, handed to C_Initialize
  CK_FUNCTION_LIST* raw = nullptr;  // loaded, not initialised; taken over by `module`
  // Written by the module's own jobs.
  std::shared_ptr<Module> module;
  std::string error;  // why it cannot be used
  // Request thread only.
  bool lost = false;              // a call into it never returned: never called again
  std::string lostIn;             // that call
  bool late = false;              // the latest listing ended without it (still answering)
  double lastSeconds = -1;        // what the latest listing took in it
  int lastCount = -1;             // identities the latest finished listing found in it
  std::shared_ptr<Job> running;   // the latest listing or survey job
};

// Modules initialised by any store of this process, by path: p11-kit gives the same
// function list for the same library, and a module is initialised once per process.
// Never destroyed: threads left in a hung module may still reach it while the process ends.
struct LiveModule {
  std::mutex init;  // held during C_Initialize: only users of the same library wait on it
  std::weak_ptr<Module> module;
  std::atomic<bool> hung{false};  // a call into it never returned: no store calls it again
};
std::shared_ptr<LiveModule> liveModule(const std::string& path) {
  static auto* m = new std::mutex;
  static auto* all = new std::map<std::string, std::shared_ptr<LiveModule>>;
  std::lock_guard<std::mutex> l(*m);
  auto& e = (*all)[path];
  if (!e) e = std::make_shared<LiveModule>();
  return e;
}

// On the module's own thread: initialise it the first time it is used.
bool ensureInitialised(TokenModule& tm) {
  if (tm.module) return true;
  if (!tm.error.empty() || tm.raw == nullptr) return false;
  auto live = liveModule(tm.path);
  if (live->hung) {
    tm.error = kNoAnswer;
    return false;
  }
  std::lock_guard<std::mutex> l(live->init);
  auto k = p11kit();
  if (auto m = live->module.lock()) {
    if (k) (*k)->module_release(tm.raw);
    tm.raw = nullptr;
    tm.module = m;
    return true;
  }
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  args.pReserved = tm.initReserved.empty() ? nullptr : tm.initReserved.data();
  Rv r = P11(tm.raw, C_Initialize, &args);
  if (!r.ok() && r.rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    tm.error = "C_Initialize: " + rvName(r.rv);
    if (k) (*k)->module_release(tm.raw);
    tm.raw = nullptr;
    return false;
  }
  tm.module = std::make_shared<Module>(Module::Kind::P11Kit, tm.raw, tm.name, tm.path, Origin::Token, r.ok());
  tm.raw = nullptr;
  live->module = tm.module;
  return true;
}

// The store's token modules, as p11-kit loaded them (without initialising any).
struct ModuleTable {
  std::vector<std::shared_ptr<TokenModule>> modules;
  std::string registeredError;  // why the registered modules could not be loaded
};

// The file a path leads to, so one library named by several paths is loaded once.
std::string realPath(const std::string& p) {
  FreePtr r(::realpath(p.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : p;
}

ModuleTable loadModules(const Settings& settings) {
  ModuleTable t;
  // Every module to load by path, with where it was found; p11-kit's registry comes first.
  std::vector<Source> porCaminho;
  for (const std::string& p : settings.modulePaths) porCaminho.push_back(Source{SourceKind::Module, p, p, ""});
  for (const Source& s : settings.sources) {
    if (s.kind == SourceKind::Module) porCaminho.push_back(s);
  }
  std::map<std::string, std::shared_ptr<TokenModule>> porArquivo;  // by real path
  auto jaVisto = [&](const std::string& arq, const std::string& onde) {
    auto it = porArquivo.find(realPath(arq));
    if (it == porArquivo.end()) return false;
    auto& lugares = it->second->foundIn;
    if (!onde.empty() && std::find(lugares.begin(), lugares.end(), onde) == lugares.end()) lugares.push_back(onde);
    return true;
  };
  auto falhou = [&](const Source& s, std::string e) {
    auto tm = std::make_shared<TokenModule>();
    tm->name = s.name.empty() ? s.path : s.name;
    tm->path = s.path;
    if (!s.foundIn.empty()) tm->foundIn.push_back(s.foundIn);
    tm->error = std::move(e);
    porArquivo.emplace(realPath(s.path), tm);
    t.modules.push_back(std::move(tm));
  };
  auto aberto = p11kit();
  if (!aberto) {
    const std::string e = aberto.error()->Error();
    if (settings.registeredModules) t.registeredError = e;
    for (const Source& s : porCaminho) {
      if (!jaVisto(s.path, s.foundIn)) falhou(s, e);
    }
    return t;
  }
  const P11Kit& k = **aberto;
  // p11-kit writes its complaints (bad config files, modules that fail) to stderr by
  // default; the host's stderr must stay silent, and the survey reports failures itself.
  k.be_quiet();
  auto adotar = [&](CK_FUNCTION_LIST* m, std::string nome, std::string arq, const std::string& onde) {
    if (jaVisto(arq, onde)) {  // the same library registered and named again
      k.module_release(m);
      return;
    }
    auto tm = std::make_shared<TokenModule>();
    tm->name = std::move(nome);
    tm->path = std::move(arq);
    if (!onde.empty()) tm->foundIn.push_back(onde);
    tm->trust = isTrustPolicy(k, m);
    tm->initReserved = takeString(k.config_option(m, "x-init-reserved"));
    tm->raw = m;
    if (tm->trust) {
      // Never searched for identities: not worth initialising at all.
      k.module_release(m);
      tm->raw = nullptr;
    }
    porArquivo.emplace(realPath(tm->path), tm);
    t.modules.push_back(std::move(tm));
  };
  // Unmanaged: calls go straight to the module, so a module that hangs holds only its
  // own thread, never a lock of p11-kit's that the other modules need.
  if (settings.registeredModules) {
    CK_FUNCTION_LIST** lista = k.modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
    if (lista == nullptr) {
      const char* msg = k.message();
      t.registeredError = "p11_kit_modules_load: " + std::string(msg ? msg : "failed");
    } else {
      for (CK_FUNCTION_LIST** m = lista; *m != nullptr; ++m) {
        adotar(*m, takeString(k.module_get_name(*m)), takeString(k.module_get_filename(*m)), "p11-kit");
      }
      std::free(lista);  // the array only; each module is released on its own
    }
  }
  for (const Source& s : porCaminho) {
    if (jaVisto(s.path, s.foundIn)) continue;
    // A registration of a file that is gone costs one stat, and says so plainly.
    struct stat st {};
    if (s.path.find('/') != std::string::npos && ::stat(s.path.c_str(), &st) != 0) {
      falhou(s, "arquivo não encontrado");
      continue;
    }
    CK_FUNCTION_LIST* m = k.module_load(s.path.c_str(), P11_KIT_MODULE_UNMANAGED);
    if (m == nullptr) {
      const char* msg = k.message();
      falhou(s, "não é um módulo PKCS#11 que se possa carregar: " + std::string(msg ? msg : "p11_kit_module_load failed"));
      continue;
    }
    adotar(m, s.name.empty() ? s.path : s.name, s.path, s.foundIn);
  }
  return t;
}

// What one module's job gives back: identities for a listing, a report for the survey.
struct ModuleOutcome {
  std::vector<Copy> found;
  ModuleReport report;
  double seconds = 0;  // from the job's start to its end, loading included
};
using ModuleWork = std::function<void(TokenModule&, ModuleOutcome&)>;

// One job per usable module, started side by side.
struct ModuleRun {
  std::shared_ptr<TokenModule> module;
  std::shared_ptr<Job> job;
  std::shared_ptr<ModuleOutcome> outcome;
};

bool usable(const TokenModule& tm) {
  // The job checks come first: what a job writes is read only once it finished.
  if (tm.trust || tm.lost) return false;
  if (tm.running && !tm.running->finished()) return false;
  if (tm.raw == nullptr && !tm.module) return false;
  return !(tm.module && tm.module->busy());
}

ModuleRun startOn(const std::shared_ptr<TokenModule>& tm, const ModuleWork& work) {
  ModuleRun run{tm, nullptr, std::make_shared<ModuleOutcome>()};
  run.job = Job::start([tm, out = run.outcome, work] {
    const Clock::time_point t0 = Clock::now();
    if (ensureInitialised(*tm)) work(*tm, *out);
    out->seconds = secondsSince(t0);
  });
  tm->running = run.job;
  return run;
}

// One NSS database the store reads, as a slot of the software token.
struct Database {
  std::string dir;
  std::string name;
  std::string foundIn;
  bool present = false;      // cert9.db there when the store was made
  std::string error;         // why it cannot be read
  CK_SLOT_ID slot = 0;       // its slot, once the software token is open
  int lastCount = -1;        // identities the latest listing found in it
};

}  // namespace

// ---------------------------------------------------------------- the store

struct PKCS11Store::Impl {
  Settings settings;
  std::shared_ptr<TrustAnchors> anchors = std::make_shared<TrustAnchors>();
  std::shared_ptr<ParseCache> cache = std::make_shared<ParseCache>();
  std::shared_ptr<Module> database;
  std::vector<Database> databases;  // settings.databaseDir first, then the sources' ones
  double databaseSeconds = -1;

  // Token modules: loaded on a thread of their own at the first pass; until that thread
  // finished, `table` is empty and only `loader` may be touched.
  std::optional<ModuleTable> table;
  std::shared_ptr<Job> loader;
  bool loaderLost = false;

  ScanContext context() const { return ScanContext{cache, anchors, settings.dialogs}; }

  void findDatabases() {
    databases.clear();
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
      databases.push_back(std::move(d));
    };
    juntar(settings.databaseDir, "", "");
    for (const Source& s : settings.sources) {
      if (s.kind == SourceKind::Database) juntar(s.path, s.name, s.foundIn);
    }
  }

  bool anyDatabase() const {
    return std::any_of(databases.begin(), databases.end(), [](const Database& d) { return d.present && d.error.empty(); });
  }

  kov::Resultado<std::shared_ptr<Module>> openDatabase() {
    if (database) return database;
    const std::string lib = settings.softoknPath.empty() ? FindSoftokn() : settings.softoknPath;
    auto abrir = [&] {
      std::vector<std::string> dirs;
      for (Database& d : databases) {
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
      for (Database& d : databases) {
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
    database = *m;
    return database;
  }

  // Every database's identities; gives the error of the first database that failed.
  kov::Resultado<void> scanDatabases(std::vector<Copy>& out) {
    for (Database& d : databases) d.lastCount = -1;
    auto m = openDatabase();
    kov::Erro primeiro;
    for (Database& d : databases) {
      if (!d.present) continue;
      if (!m && d.error.empty()) d.error = m.error()->Error();
      if (!d.error.empty() && !primeiro) primeiro = kov::comContexto("NSS database " + shownPath(d.dir), kov::novoErro(d.error));
    }
    if (!m) return kov::falha(primeiro);
    CK_FUNCTION_LIST* f = (*m)->f();
    for (Database& d : databases) {
      if (!d.present || !d.error.empty()) continue;
      CK_TOKEN_INFO info{};
      const std::size_t antes = out.size();
      kov::Resultado<void> r;
      if (Rv rv = P11(f, C_GetTokenInfo, d.slot, &info); !rv.ok()) {
        r = kov::falha(rv.error(Origin::Database));
      } else {
        r = scanSlot(context(), *m, d.slot, info, out);
      }
      if (!r) {
        if (!primeiro) primeiro = kov::comContexto("NSS database " + shownPath(d.dir), r.error());
        continue;
      }
      d.lastCount = static_cast<int>(out.size() - antes);
    }
    if (primeiro) return kov::falha(primeiro);
    return {};
  }

  // A pass over the token modules: `work` runs on each usable module's own thread while
  // the caller does its own part (the databases), then `finish` collects what came back.
  struct Pass {
    Clock::time_point start;
    Clock::time_point deadline;
    std::shared_ptr<Job> loader;  // first pass: loads the table, then starts the runs
    std::shared_ptr<std::pair<ModuleTable, std::vector<ModuleRun>>> loaded;
    std::vector<ModuleRun> runs;
  };

  // No module is named beside p11-kit's registry (by path or by a source).
  bool onlyRegistered() const {
    return settings.modulePaths.empty() && std::none_of(settings.sources.begin(), settings.sources.end(), [](const Source& s) {
             return s.kind == SourceKind::Module;
           });
  }

  bool anyTokenModules() const { return settings.registeredModules || !onlyRegistered(); }

  Pass startPass(const ModuleWork& work) {
    Pass p;
    p.start = Clock::now();
    p.deadline = p.start + kListingLimit;
    if (!anyTokenModules() || loaderLost) return p;
    // Nothing registered and nothing named: p11-kit and its libraries are not loaded, and
    // no thread is started for them.
    if (!table && onlyRegistered() && !AnyRegistration(RegistryFolders(kov::pastaPessoal()))) {
      table = ModuleTable{};
    }
    if (table) {
      for (const auto& tm : table->modules) {
        if (usable(*tm)) p.runs.push_back(startOn(tm, work));
      }
      return p;
    }
    p.loaded = std::make_shared<std::pair<ModuleTable, std::vector<ModuleRun>>>();
    p.loader = Job::start([loaded = p.loaded, settings = settings, work] {
      loaded->first = loadModules(settings);
      for (const auto& tm : loaded->first.modules) {
        if (usable(*tm)) loaded->second.push_back(startOn(tm, work));
      }
    });
    loader = p.loader;
    return p;
  }

  // The runs that finished, in module order. A module one of whose calls did not return
  // in time is never called again; one still answering at the deadline is left out of
  // this listing only.
  std::vector<ModuleRun> finishPass(Pass& p, bool listing) {
    if (p.loader) {
      // Loading makes no module call of ours: the whole of it counts as one call.
      if (!p.loader->waitUntil(std::min(p.deadline, p.start + kCallLimit))) {
        loaderLost = true;  // p11-kit itself hangs: no tokens for this process
        return {};
      }
      table = std::move(p.loaded->first);
      p.runs = std::move(p.loaded->second);
    }
    std::vector<ModuleRun> done;
    for (auto& r : p.runs) {
      TokenModule& tm = *r.module;
      switch (r.job->waitWithCallLimit(kCallLimit, p.deadline)) {
        case Job::Waited::Finished:
          if (listing) {
            tm.late = false;
            tm.lastSeconds = r.outcome->seconds;
          }
          done.push_back(std::move(r));
          break;
        case Job::Waited::CallTooLong: {
          tm.lost = true;
          const char* chamada = r.job->callInProgress();
          tm.lostIn = chamada ? chamada : "";
          tm.lastSeconds = secondsSince(p.start);
          liveModule(tm.path)->hung = true;
          break;
        }
        case Job::Waited::Deadline:
          if (listing) {
            tm.late = true;
            tm.lastSeconds = secondsSince(p.start);
          }
          break;
      }
    }
    return done;
  }
};

PKCS11Store::PKCS11Store(Settings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->findDatabases();
}

PKCS11Store::~PKCS11Store() = default;

void PKCS11Store::Close() {
  auto settings = std::move(impl_->settings);
  impl_ = std::make_unique<Impl>();
  impl_->settings = std::move(settings);
  impl_->findDatabases();
}

Result<std::vector<std::shared_ptr<Identity>>> PKCS11Store::Identities() {
  std::vector<Copy> copias;
  kov::Erro erroBanco;
  impl_->cache->startListing();
  const ScanContext ctx = impl_->context();
  // The token modules start first, each on its own thread; the databases are read meanwhile.
  Impl::Pass pass = impl_->startPass([ctx](TokenModule& tm, ModuleOutcome& o) { scanModule(ctx, tm.module, o.found); });
  if (impl_->anyDatabase()) {
    const Clock::time_point t0 = Clock::now();
    auto r = impl_->scanDatabases(copias);
    if (!r) erroBanco = r.error();
    impl_->databaseSeconds = secondsSince(t0);
  }
  for (ModuleRun& r : impl_->finishPass(pass, true)) {
    r.module->lastCount = static_cast<int>(r.outcome->found.size());
    for (Copy& a : r.outcome->found) copias.push_back(std::move(a));
  }
  impl_->cache->endListing();
  std::vector<std::shared_ptr<Identity>> out = mergeCopies(copias);
  if (out.empty() && erroBanco) return kov::falha(erroBanco);
  return out;
}

std::shared_ptr<Identity> PKCS11Store::FindIdentity(BytesVista sha1) {
  // The first database copy (in the listing's order) whose key shows is the one a
  // listing chooses whatever the tokens and the other databases hold (see mergeCopies),
  // so the token modules need not be asked. Anywhere else, the listing decides.
  if (!impl_->anyDatabase()) return nullptr;
  auto m = impl_->openDatabase();
  if (!m) return nullptr;
  CK_FUNCTION_LIST* f = (*m)->f();
  for (const Database& d : impl_->databases) {
    if (!d.present || !d.error.empty()) continue;
    CK_TOKEN_INFO info{};
    if (!P11(f, C_GetTokenInfo, d.slot, &info).ok()) continue;
    if (auto id = findOnSlot(impl_->context(), *m, d.slot, info, sha1)) return id;
  }
  return nullptr;
}

Result<void> PKCS11Store::Import(BytesVista, const std::string&) {
  return kov::falha("import not supported: this store is read-only");
}

Report PKCS11Store::Survey() {
  Report r;
  Impl::Pass pass = impl_->startPass([](TokenModule& tm, ModuleOutcome& o) { o.report = reportOf(*tm.module, false); });
  r.databaseDir = impl_->settings.databaseDir;
  if (impl_->anyDatabase()) {
    auto m = impl_->openDatabase();
    if (m) {
      r.modules.push_back(reportOf(**m, false));
    } else {
      for (Database& d : impl_->databases) {
        if (d.present && d.error.empty()) d.error = m.error()->Error();
      }
    }
  }
  for (const Database& d : impl_->databases) {
    r.databases.push_back(DatabaseReport{d.dir, d.name, d.foundIn, d.present, d.error, d.lastCount});
  }
  if (!r.databases.empty() && r.databases.front().dir == r.databaseDir) {
    r.databaseFound = r.databases.front().found;
    r.databaseError = r.databases.front().error;
  }
  r.databaseSeconds = impl_->databaseSeconds;
  std::vector<ModuleRun> feitos = impl_->finishPass(pass, false);
  if (!impl_->anyTokenModules()) return r;
  if (!impl_->table) {
    ModuleReport m;
    m.name = "p11-kit";
    m.error = kNoAnswer;
    r.modules.push_back(std::move(m));
    return r;
  }
  if (!impl_->table->registeredError.empty()) {
    ModuleReport m;
    m.name = "p11-kit";
    m.error = impl_->table->registeredError;
    r.modules.push_back(std::move(m));
  }
  std::map<std::string, std::string> tokensVistos;  // maker, model, serial -> first module
  for (const auto& tm : impl_->table->modules) {
    auto feito = std::find_if(feitos.begin(), feitos.end(), [&](const ModuleRun& x) { return x.module == tm; });
    ModuleReport m;
    if (feito != feitos.end() && tm->module) {
      m = std::move(feito->outcome->report);
    } else {
      m.name = tm->name;
      m.path = tm->path;
      m.trustPolicy = tm->trust;
      if (tm->lost) {
        m.error = std::string(kNoAnswer) + (tm->lostIn.empty() ? "" : " (" + tm->lostIn + ")") +
                  "; não será mais chamado";
      } else if (feito != feitos.end() || !(tm->running && !tm->running->finished())) {
        m.error = tm->error;  // its job is over: what it wrote can be read
      }
    }
    if (tm->late && !tm->lost && m.error.empty()) m.error = "a última listagem não terminou em 20 s";
    m.foundIn = tm->foundIn;
    m.listingSeconds = tm->lastSeconds;
    m.certificates = tm->late ? -1 : tm->lastCount;
    for (TokenReport& t : m.tokens) {
      if (t.serial.empty()) continue;
      auto [it, novo] = tokensVistos.emplace(t.manufacturer + '\n' + t.model + '\n' + t.serial, m.name);
      if (!novo) t.sameAs = it->second;
    }
    r.modules.push_back(std::move(m));
  }
  return r;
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
