#include <dlfcn.h>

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

namespace certstore::pkcs11 {

// ---------------------------------------------------------------- small helpers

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

kov::Resultado<std::vector<CK_OBJECT_HANDLE>> findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                                      CK_ATTRIBUTE* tmpl, CK_ULONG n, Origin origin) {
  if (Rv r = P11(f, C_FindObjectsInit, s, tmpl, n); !r.ok()) return kov::falha(r.error(origin));
  std::vector<CK_OBJECT_HANDLE> todos;
  std::array<CK_OBJECT_HANDLE, 64> lote;
  for (;;) {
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
               std::shared_ptr<void> owner)
    : kind_(kind), f_(f), name_(std::move(name)), path_(std::move(path)), origin_(origin), owner_(std::move(owner)) {}

Module::~Module() {
  switch (kind_) {
    case Kind::Softokn:
      // The library stays mapped: NSS keeps process-wide state that does not survive an
      // unload, and a later store may initialise it again.
      (void)P11(f_, C_Finalize, nullptr);
      break;
    case Kind::Explicit:
      // Only p11-kit loads explicit modules, so it is open by now.
      if (auto k = p11kit()) {
        (void)(*k)->module_finalize(f_);
        (*k)->module_release(f_);
      }
      break;
    case Kind::Registered:
      break;  // the list owner finalises every module of the list together
  }
}

namespace {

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
    return kov::falha("NSS software token already open for " + gSoftoknDir);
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

struct Loaded {
  std::shared_ptr<Module> module;
  bool trust = false;
};

std::string sha256(const Bytes& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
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

}  // namespace

// ---------------------------------------------------------------- the store

struct PKCS11Store::Impl {
  Settings settings;
  std::shared_ptr<TrustAnchors> anchors = std::make_shared<TrustAnchors>();
  std::shared_ptr<Module> database;
  bool registeredTried = false;
  std::vector<Loaded> registered;
  std::vector<std::optional<Loaded>> explicitMods;  // one per path; empty until loaded
  std::vector<std::string> explicitErrors;
  std::string registeredError;  // why the registered modules could not be loaded

  // Parsed certificates of the last listing by SHA-256 of their DER: the same token is
  // listed at every request, and parsing is the dearest step of a listing.
  std::map<std::string, CertX509> parsedBefore;
  std::map<std::string, CertX509> parsedNow;

  CertX509 parsed(const std::string& digest, const Bytes& der) {
    if (auto it = parsedNow.find(digest); it != parsedNow.end()) return it->second;
    CertX509 c;
    if (auto it = parsedBefore.find(digest); it != parsedBefore.end()) {
      c = it->second;
    } else if (auto x = kov::CertificadoX509::analisar(der)) {
      c = *x;
    } else {
      return nullptr;
    }
    parsedNow.emplace(digest, c);
    return c;
  }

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

  void loadTokens() {
    explicitMods.resize(settings.modulePaths.size());
    explicitErrors.resize(settings.modulePaths.size());
    auto aberto = p11kit();
    if (!aberto) {
      const std::string e = aberto.error()->Error();
      if (settings.registeredModules) registeredError = e;
      for (std::size_t i = 0; i < settings.modulePaths.size(); ++i) {
        if (!explicitMods[i]) explicitErrors[i] = e;
      }
      return;
    }
    const P11Kit& k = **aberto;
    // p11-kit writes its complaints (bad config files, modules that fail) to stderr by
    // default; the host's stderr must stay silent, and the survey reports failures itself.
    k.be_quiet();
    if (settings.registeredModules && !registeredTried) {
      CK_FUNCTION_LIST** lista = k.modules_load_and_initialize(0);
      if (lista != nullptr) {
        registeredTried = true;
        std::shared_ptr<void> dono(lista, [fim = k.modules_finalize_and_release](void* p) {
          fim(static_cast<CK_FUNCTION_LIST**>(p));
        });
        for (CK_FUNCTION_LIST** m = lista; *m != nullptr; ++m) {
          std::string nome = takeString(k.module_get_name(*m));
          std::string arq = takeString(k.module_get_filename(*m));
          bool trust = isTrustPolicy(k, *m);
          registered.push_back(Loaded{std::make_shared<Module>(Module::Kind::Registered, *m, nome, arq,
                                                               Origin::Token, dono),
                                      trust});
        }
      }
    }
    for (std::size_t i = 0; i < settings.modulePaths.size(); ++i) {
      if (explicitMods[i]) continue;
      const std::string& p = settings.modulePaths[i];
      CK_FUNCTION_LIST* m = k.module_load(p.c_str(), 0);
      if (m == nullptr) {
        const char* msg = k.message();
        explicitErrors[i] = "p11_kit_module_load: " + std::string(msg ? msg : "failed");
        continue;
      }
      CK_RV rv = k.module_initialize(m);
      if (rv != CKR_OK) {
        k.module_release(m);
        explicitErrors[i] = "C_Initialize: " + rvName(rv);
        continue;
      }
      explicitErrors[i].clear();
      bool trust = isTrustPolicy(k, m);
      explicitMods[i] = Loaded{std::make_shared<Module>(Module::Kind::Explicit, m, p, p, Origin::Token), trust};
    }
  }

  std::vector<Loaded> tokenModules() const {
    std::vector<Loaded> r = registered;
    for (const auto& m : explicitMods) {
      if (m) r.push_back(*m);
    }
    return r;
  }

  static kov::Resultado<std::vector<CK_SLOT_ID>> slots(CK_FUNCTION_LIST* f, Origin o) {
    CK_ULONG n = 0;
    if (Rv r = P11(f, C_GetSlotList, CK_TRUE, nullptr, &n); !r.ok()) return kov::falha(r.error(o));
    std::vector<CK_SLOT_ID> ids(n);
    if (n > 0) {
      if (Rv r = P11(f, C_GetSlotList, CK_TRUE, ids.data(), &n); !r.ok()) return kov::falha(r.error(o));
      ids.resize(n);
    }
    return ids;
  }

  // Adds the identities of one token to `out`.
  kov::Resultado<void> scanSlot(const std::shared_ptr<Module>& mod, CK_SLOT_ID id, const CK_TOKEN_INFO& info,
                                std::vector<Copy>& out) {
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
      std::string digest = sha256(vals[0]);
      CertX509 x = parsed(digest, vals[0]);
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
                         std::make_shared<P11Identity>(slot, a.cert, a.id, vizinhos, anchors, settings.dialogs)});
    }
    return {};
  }

  kov::Resultado<void> scanDatabase(std::vector<Copy>& out) {
    auto m = openDatabase();
    if (!m) return kov::falha(m.error());
    CK_FUNCTION_LIST* f = (*m)->f();
    auto ids = slots(f, Origin::Database);
    if (!ids) return kov::falha(ids.error());
    for (CK_SLOT_ID id : *ids) {
      CK_TOKEN_INFO info{};
      if (!P11(f, C_GetTokenInfo, id, &info).ok()) continue;
      if (trimmed(info.label, sizeof info.label) != kDatabaseSlot) continue;
      return scanSlot(*m, id, info, out);
    }
    return kov::falha(std::string("slot \"") + kDatabaseSlot + "\" not found");
  }

  void scanTokens(std::vector<Copy>& out) {
    loadTokens();
    for (const Loaded& l : tokenModules()) {
      if (l.trust) continue;
      CK_FUNCTION_LIST* f = l.module->f();
      auto ids = slots(f, Origin::Token);
      if (!ids) continue;
      for (CK_SLOT_ID id : *ids) {
        CK_TOKEN_INFO info{};
        if (!P11(f, C_GetTokenInfo, id, &info).ok()) continue;
        if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
        (void)scanSlot(l.module, id, info, out);  // one bad token never hides the others
      }
    }
  }

  static std::vector<TokenReport> tokensOf(CK_FUNCTION_LIST* f, Origin o, std::string& erro) {
    std::vector<TokenReport> r;
    auto ids = slots(f, o);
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

  static ModuleReport reportOf(const Module& m, bool trust) {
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
  kov::Erro erroBanco;
  impl_->parsedNow.clear();
  if (impl_->databasePresent()) {
    auto r = impl_->scanDatabase(copias);
    if (!r) erroBanco = kov::comContexto("NSS database " + impl_->settings.databaseDir, r.error());
  }
  impl_->scanTokens(copias);
  impl_->parsedBefore.swap(impl_->parsedNow);  // forget certificates no longer present
  impl_->parsedNow.clear();
  std::vector<std::shared_ptr<Identity>> out = mergeCopies(copias);
  if (out.empty() && erroBanco) return kov::falha(erroBanco);
  return out;
}

Result<void> PKCS11Store::Import(BytesVista, const std::string&) {
  return kov::falha("import not supported: this store is read-only");
}

Report PKCS11Store::Survey() {
  Report r;
  r.databaseDir = impl_->settings.databaseDir;
  r.databaseFound = impl_->databasePresent();
  if (r.databaseFound) {
    auto m = impl_->openDatabase();
    if (m) {
      r.modules.push_back(Impl::reportOf(**m, false));
    } else {
      r.databaseError = m.error()->Error();
    }
  }
  impl_->loadTokens();
  if (!impl_->registeredError.empty()) {
    ModuleReport m;
    m.name = "p11-kit";
    m.error = impl_->registeredError;
    r.modules.push_back(std::move(m));
  }
  for (const Loaded& l : impl_->registered) r.modules.push_back(Impl::reportOf(*l.module, l.trust));
  for (std::size_t i = 0; i < impl_->settings.modulePaths.size(); ++i) {
    if (impl_->explicitMods[i]) {
      r.modules.push_back(Impl::reportOf(*impl_->explicitMods[i]->module, impl_->explicitMods[i]->trust));
    } else {
      ModuleReport m;
      m.name = m.path = impl_->settings.modulePaths[i];
      m.error = impl_->explicitErrors[i];
      r.modules.push_back(std::move(m));
    }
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
