#include <dlfcn.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <algorithm>
#include <array>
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

X509_STORE* TrustAnchors::get() {
  if (store_ != nullptr) return store_;
  X509_STORE* s = X509_STORE_new();
  if (s == nullptr) return nullptr;
  // The hashed folder is read one file at a time when a lookup needs it: far cheaper
  // than parsing the whole bundle for a chain or two.
  (void)X509_STORE_load_path(s, "/etc/ssl/certs");
  store_ = s;
  return store_;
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

// The most a listing waits for the token modules, all of them together.
constexpr auto kListingDeadline = std::chrono::seconds(3);
// What the survey says of a module that missed it.
constexpr const char* kNoAnswer = "não respondeu em 3 s";

// When this process started, on the steady clock; nullopt when the system does not say.
// exec keeps the process, so this is when whoever started us did so.
std::optional<Clock::time_point> processStart() {
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Field 22 (start time in clock ticks after boot) counts from the ")" that ends field 2.
  auto fim = stat.rfind(')');
  if (fim == std::string::npos) return std::nullopt;
  std::istringstream campos(stat.substr(fim + 1));
  std::string campo;
  for (int i = 3; i <= 22 && campos >> campo; ++i) {
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  timespec agora{};
  if (campo.empty() || ticks <= 0 || clock_gettime(CLOCK_BOOTTIME, &agora) != 0) return std::nullopt;
  const double desde = std::strtod(campo.c_str(), nullptr) / static_cast<double>(ticks);
  const double idade = static_cast<double>(agora.tv_sec) + static_cast<double>(agora.tv_nsec) / 1e9 - desde;
  if (idade < 0) return std::nullopt;
  return Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idade));
}

// The deadline of a listing that starts now. A host started for one request (the way a
// browser starts it) must answer within 3.5 s of its own start, so a listing made in the
// first second of the process also ends by 3.2 s after that start.
Clock::time_point listingDeadline() {
  const Clock::time_point agora = Clock::now();
  Clock::time_point prazo = agora + kListingDeadline;
  if (auto inicio = processStart(); inicio && agora - *inicio < std::chrono::seconds(1)) {
    prazo = std::min(prazo, *inicio + std::chrono::milliseconds(3200));
  }
  return prazo;
}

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
// opens the same folder and cannot open another folder meanwhile.
std::weak_ptr<Module> gSoftokn;
std::string gSoftoknDir;

kov::Resultado<std::shared_ptr<Module>> loadSoftokn(const std::string& path, const std::string& dir) {
  if (auto vivo = gSoftokn.lock()) {
    if (gSoftoknDir == dir) return vivo;
    return kov::falha("NSS software token already open for " + shownPath(gSoftoknDir));
  }
  if (path.empty()) return kov::falha("libsoftokn3.so not found");
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    return kov::falha("dlopen " + path + ": " + (e ? e : "failed"));
  }
  auto obter = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  if (obter == nullptr) return kov::falha(path + ": no C_GetFunctionList");
  CK_FUNCTION_LIST* f = nullptr;
  if (Rv r = call("C_GetFunctionList", obter, &f); !r.ok()) return kov::falha(r.error(Origin::Database));
  std::string params = "configdir=" + nssQuoted("sql:" + dir) +
                       " certPrefix='' keyPrefix='' secmod='secmod.db' flags=readOnly";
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
  gSoftoknDir = dir;
  return m;
}

constexpr const char* kDatabaseSlot = "NSS Certificate DB";

// One identity as a slot showed it, before copies of the same certificate are merged.
struct Copy {
  std::string digest;  // SHA-256 of the certificate
  bool keySeen;        // its private key was found; false when the slot hides keys before login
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
  std::map<std::string, std::vector<const Copy*>> groups;
  std::vector<const std::string*> order;
  for (const Copy& c : copies) {
    auto& g = groups[c.digest];
    if (g.empty()) order.push_back(&c.digest);
    g.push_back(&c);
  }
  std::vector<std::shared_ptr<Identity>> out;
  for (const std::string* d : order) {
    auto& g = groups[*d];
    std::stable_sort(g.begin(), g.end(), [&](const Copy* a, const Copy* b) { return rank(*a) < rank(*b); });
    std::set<std::string> places{g.front()->identity->place()};
    for (std::size_t i = 1; i < g.size(); ++i) {
      if (places.insert(g[i]->identity->place()).second) g.front()->identity->addAlternate(g[i]->identity);
    }
    out.push_back(g.front()->identity);
  }
  return out;
}

// Parsed certificates of the last listing by SHA-256 of their DER: the same token is
// listed at every request, and parsing is the dearest step of a listing. Module threads
// use it side by side, and one that missed its deadline may still use it later.
class ParseCache {
 public:
  CertX509 parsed(const std::string& digest, const Bytes& der) {
    std::lock_guard<std::mutex> l(m_);
    if (auto it = now_.find(digest); it != now_.end()) return it->second;
    CertX509 c;
    if (auto it = before_.find(digest); it != before_.end()) {
      c = it->second;
    } else if (auto x = kov::CertificadoX509::analisar(der)) {
      c = *x;
    } else {
      return nullptr;
    }
    now_.emplace(digest, c);
    return c;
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
  std::mutex m_;
  std::map<std::string, CertX509> before_;
  std::map<std::string, CertX509> now_;
};

// What a scan needs besides the module; copied into every module's thread.
struct ScanContext {
  std::shared_ptr<ParseCache> cache;
  std::shared_ptr<TrustAnchors> anchors;
  kov::ExecutorDialogo* dialogs = nullptr;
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

  struct Achado {
    CertX509 cert;
    Bytes id;
    std::string digest;
  };
  std::vector<Achado> achados;
  auto vizinhos = std::make_shared<std::vector<CertX509>>();
  std::vector<Bytes> vals;
  for (CK_OBJECT_HANDLE c : *certs) {
    // An object removed between the search and this read (another program writing the
    // database) is simply no longer there.
    if (!readAttributes(f, h, c, {CKA_VALUE, CKA_ID}, vals).ok()) continue;
    const Bytes resumo = kov::sha256(vals[0]);
    std::string digest(resumo.begin(), resumo.end());
    CertX509 x = ctx.cache->parsed(digest, vals[0]);
    if (!x) continue;
    vizinhos->push_back(x);
    achados.push_back(Achado{x, vals[1], std::move(digest)});
  }
  if (achados.empty()) return {};

  // One search for every private key the token shows, paired with certificates by CKA_ID.
  CK_OBJECT_CLASS classeChave = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tChave[] = {{CKA_CLASS, &classeChave, sizeof classeChave}};
  auto chaves = findAll(f, h, tChave, 1, o);
  if (!chaves) return kov::falha(chaves.error());
  std::set<Bytes> idsChaves;
  for (CK_OBJECT_HANDLE k : *chaves) {
    if (readAttributes(f, h, k, {CKA_ID}, vals).ok()) idsChaves.insert(vals[0]);
  }
  // A token that hides its keys until login: every end-entity certificate may have one.
  const bool chavesOcultas = (info.flags & CKF_LOGIN_REQUIRED) != 0 && chaves->empty();

  auto slot = std::make_shared<Slot>();
  slot->module = mod;
  slot->id = id;
  slot->label = trimmed(info.label, sizeof info.label);
  slot->serial = trimmed(info.serialNumber, sizeof info.serialNumber);
  slot->origin = o;
  for (auto& a : achados) {
    if (a.cert->ehCA()) continue;
    if (!chavesOcultas && !idsChaves.contains(a.id)) continue;
    out.push_back(Copy{a.digest, !chavesOcultas,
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
                            trimmed(info.serialNumber, sizeof info.serialNumber), info.flags});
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
  bool trust = false;
  std::string initReserved;  // p11-kit's x-init-reserved option, handed to C_Initialize
  CK_FUNCTION_LIST* raw = nullptr;  // loaded, not initialised; taken over by `module`
  // Written by the module's own jobs.
  std::shared_ptr<Module> module;
  std::string error;  // why it cannot be used
  // Request thread only.
  bool lost = false;              // missed a listing deadline: never called again
  std::shared_ptr<Job> running;   // the latest listing or survey job
};

// Modules initialised by any store of this process, by path: p11-kit gives the same
// function list for the same library, and a module is initialised once per process.
// Never destroyed: threads left in a hung module may still reach it while the process ends.
struct LiveModule {
  std::mutex init;  // held during C_Initialize: only users of the same library wait on it
  std::weak_ptr<Module> module;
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

ModuleTable loadModules(const Settings& settings) {
  ModuleTable t;
  auto aberto = p11kit();
  auto falhou = [&](const std::string& path, std::string e) {
    auto tm = std::make_shared<TokenModule>();
    tm->name = tm->path = path;
    tm->error = std::move(e);
    t.modules.push_back(std::move(tm));
  };
  if (!aberto) {
    const std::string e = aberto.error()->Error();
    if (settings.registeredModules) t.registeredError = e;
    for (const auto& p : settings.modulePaths) falhou(p, e);
    return t;
  }
  const P11Kit& k = **aberto;
  // p11-kit writes its complaints (bad config files, modules that fail) to stderr by
  // default; the host's stderr must stay silent, and the survey reports failures itself.
  k.be_quiet();
  std::set<std::string> caminhos;
  auto adotar = [&](CK_FUNCTION_LIST* m, std::string nome, std::string arq) {
    if (!caminhos.insert(arq).second) {  // the same library registered and named again
      k.module_release(m);
      return;
    }
    auto tm = std::make_shared<TokenModule>();
    tm->name = std::move(nome);
    tm->path = std::move(arq);
    tm->trust = isTrustPolicy(k, m);
    tm->initReserved = takeString(k.config_option(m, "x-init-reserved"));
    tm->raw = m;
    if (tm->trust) {
      // Never searched for identities: not worth initialising at all.
      k.module_release(m);
      tm->raw = nullptr;
    }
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
        adotar(*m, takeString(k.module_get_name(*m)), takeString(k.module_get_filename(*m)));
      }
      std::free(lista);  // the array only; each module is released on its own
    }
  }
  for (const std::string& p : settings.modulePaths) {
    CK_FUNCTION_LIST* m = k.module_load(p.c_str(), P11_KIT_MODULE_UNMANAGED);
    if (m == nullptr) {
      const char* msg = k.message();
      falhou(p, "p11_kit_module_load: " + std::string(msg ? msg : "failed"));
      continue;
    }
    adotar(m, p, p);
  }
  return t;
}

// What one module's job gives back: identities for a listing, a report for the survey.
struct ModuleOutcome {
  std::vector<Copy> found;
  ModuleReport report;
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
    if (ensureInitialised(*tm)) work(*tm, *out);
  });
  tm->running = run.job;
  return run;
}

}  // namespace

// ---------------------------------------------------------------- the store

struct PKCS11Store::Impl {
  Settings settings;
  std::shared_ptr<TrustAnchors> anchors = std::make_shared<TrustAnchors>();
  std::shared_ptr<ParseCache> cache = std::make_shared<ParseCache>();
  std::shared_ptr<Module> database;

  // Token modules: loaded on a thread of their own at the first pass; until that thread
  // finished, `table` is empty and only `loader` may be touched.
  std::optional<ModuleTable> table;
  std::shared_ptr<Job> loader;
  bool loaderLost = false;

  ScanContext context() const { return ScanContext{cache, anchors, settings.dialogs}; }

  bool databasePresent() const {
    if (settings.databaseDir.empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(settings.databaseDir) / "cert9.db", ec);
  }

  kov::Resultado<std::shared_ptr<Module>> openDatabase() {
    if (database) return database;
    std::string lib = settings.softoknPath.empty() ? FindSoftokn() : settings.softoknPath;
    auto m = loadSoftokn(lib, settings.databaseDir);
    if (!m) return m;
    database = *m;
    return database;
  }

  kov::Resultado<void> scanDatabase(std::vector<Copy>& out) {
    auto m = openDatabase();
    if (!m) return kov::falha(m.error());
    CK_FUNCTION_LIST* f = (*m)->f();
    auto ids = slotsOf(f, Origin::Database);
    if (!ids) return kov::falha(ids.error());
    for (CK_SLOT_ID id : *ids) {
      CK_TOKEN_INFO info{};
      if (!P11(f, C_GetTokenInfo, id, &info).ok()) continue;
      if (trimmed(info.label, sizeof info.label) != kDatabaseSlot) continue;
      return scanSlot(context(), *m, id, info, out);
    }
    return kov::falha(std::string("slot \"") + kDatabaseSlot + "\" not found");
  }

  // A pass over the token modules: `work` runs on each usable module's own thread while
  // the caller does its own part (the database), then `finish` collects what came back
  // by the deadline.
  struct Pass {
    Clock::time_point deadline;
    std::shared_ptr<Job> loader;  // first pass: loads the table, then starts the runs
    std::shared_ptr<std::pair<ModuleTable, std::vector<ModuleRun>>> loaded;
    std::vector<ModuleRun> runs;
  };

  bool anyTokenModules() const { return settings.registeredModules || !settings.modulePaths.empty(); }

  Pass startPass(const ModuleWork& work) {
    Pass p;
    p.deadline = listingDeadline();
    if (!anyTokenModules() || loaderLost) return p;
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

  // The runs that finished in time, in module order; the others are never called again.
  std::vector<ModuleRun> finishPass(Pass& p) {
    if (p.loader) {
      if (!p.loader->waitUntil(p.deadline)) {
        loaderLost = true;  // p11-kit itself hangs: no tokens for this process
        return {};
      }
      table = std::move(p.loaded->first);
      p.runs = std::move(p.loaded->second);
    }
    std::vector<ModuleRun> done;
    for (auto& r : p.runs) {
      if (r.job->waitUntil(p.deadline)) {
        done.push_back(std::move(r));
      } else {
        r.module->lost = true;
      }
    }
    return done;
  }
};

PKCS11Store::PKCS11Store(Settings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
}

PKCS11Store::~PKCS11Store() = default;

void PKCS11Store::Close() {
  auto settings = std::move(impl_->settings);
  impl_ = std::make_unique<Impl>();
  impl_->settings = std::move(settings);
}

Result<std::vector<std::shared_ptr<Identity>>> PKCS11Store::Identities() {
  std::vector<Copy> copias;
  auto juntar = [&](std::vector<Copy>& achados) {
    for (Copy& a : achados) copias.push_back(std::move(a));
  };
  kov::Erro erroBanco;
  impl_->cache->startListing();
  const ScanContext ctx = impl_->context();
  // The token modules start first, each on its own thread; the database is read meanwhile.
  Impl::Pass pass = impl_->startPass([ctx](TokenModule& tm, ModuleOutcome& o) { scanModule(ctx, tm.module, o.found); });
  if (impl_->databasePresent()) {
    std::vector<Copy> banco;
    auto r = impl_->scanDatabase(banco);
    if (!r) erroBanco = kov::comContexto("NSS database " + shownPath(impl_->settings.databaseDir), r.error());
    juntar(banco);
  }
  for (ModuleRun& r : impl_->finishPass(pass)) juntar(r.outcome->found);
  impl_->cache->endListing();
  std::vector<std::shared_ptr<Identity>> out = mergeCopies(copias);
  if (out.empty() && erroBanco) return kov::falha(erroBanco);
  return out;
}

Result<void> PKCS11Store::Import(BytesVista, const std::string&) {
  return kov::falha("import not supported: this store is read-only");
}

Report PKCS11Store::Survey() {
  Report r;
  Impl::Pass pass = impl_->startPass([](TokenModule& tm, ModuleOutcome& o) { o.report = reportOf(*tm.module, false); });
  r.databaseDir = impl_->settings.databaseDir;
  r.databaseFound = impl_->databasePresent();
  if (r.databaseFound) {
    auto m = impl_->openDatabase();
    if (m) {
      r.modules.push_back(reportOf(**m, false));
    } else {
      r.databaseError = m.error()->Error();
    }
  }
  std::vector<ModuleRun> feitos = impl_->finishPass(pass);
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
  for (const auto& tm : impl_->table->modules) {
    auto feito = std::find_if(feitos.begin(), feitos.end(), [&](const ModuleRun& x) { return x.module == tm; });
    if (feito != feitos.end() && tm->module) {
      r.modules.push_back(std::move(feito->outcome->report));
      continue;
    }
    ModuleReport m;
    m.name = tm->name;
    m.path = tm->path;
    m.trustPolicy = tm->trust;
    if (tm->lost) {
      m.error = kNoAnswer;
    } else if (feito != feitos.end() || !(tm->running && !tm->running->finished())) {
      m.error = tm->error;  // its job is over: what it wrote can be read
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
