// The token modules: loading them through p11-kit (registry first, then by path, each
// library once), initialising each on its own thread at first use, running a pass's work
// on every usable module with a deadline, and giving up for the process on a module
// whose call never returns.
#include "certstore/pkcs11/modules.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "certstore/pkcs11/fontes_linux.h"
#include "certstore/pkcs11/p11kit.h"
#include "certstore/pkcs11/paths.h"
#include "comum/pasta_pessoal.h"

namespace certstore::pkcs11 {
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

}  // namespace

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
  bool outside = false;  // run by a child process, started at first use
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
  // Set by the module's job once its child runs; ended from the request thread when given up.
  std::mutex childM;
  std::shared_ptr<ChildModule> child;
};

namespace {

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

// On the module's own thread: start its child and initialise the module there. Whatever
// the module does wrong (crash, exit, hang, garbage) ends in tm.error, naming the call.
bool startChild(TokenModule& tm, LiveModule& live, CK_C_INITIALIZE_ARGS& args) {
  auto c = ChildModule::Start(ChildProgram(), tm.path);
  if (!c) {
    tm.error = c.error()->Error();
    return false;
  }
  {
    std::lock_guard<std::mutex> l(tm.childM);
    tm.child = *c;
  }
  auto giveUp = [&](std::string e) {
    tm.error = std::move(e);
    std::lock_guard<std::mutex> l(tm.childM);
    tm.child.reset();
    return false;
  };
  if (std::string e = (*c)->greet(); !e.empty()) return giveUp(e);
  Rv r = P11((*c)->functions(), C_Initialize, &args);
  if ((*c)->failed()) return giveUp((*c)->failure());
  if (!r.ok() && r.rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return giveUp("C_Initialize: " + rvName(r.rv));
  tm.module = std::make_shared<Module>(*c, tm.name, tm.path, r.ok());
  live.module = tm.module;
  return true;
}

// On the module's own thread: initialise it the first time it is used.
bool ensureInitialised(TokenModule& tm) {
  if (tm.module) return true;
  if (!tm.error.empty() || (tm.raw == nullptr && !tm.outside)) return false;
  auto live = liveModule(tm.path);
  if (live->hung) {
    tm.error = kNoAnswer;
    return false;
  }
  std::lock_guard<std::mutex> l(live->init);
  if (auto m = live->module.lock()) {
    if (tm.raw != nullptr) {
      if (auto k = p11kit()) (*k)->module_release(tm.raw);
    }
    tm.raw = nullptr;
    tm.module = m;
    return true;
  }
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  args.pReserved = tm.initReserved.empty() ? nullptr : tm.initReserved.data();
  if (tm.outside) return startChild(tm, *live, args);
  auto k = p11kit();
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

ModuleTable loadModules(const Settings& settings) {
  ModuleTable t;
  // Every module to load by path, with where it was found; p11-kit's registry comes first.
  std::vector<Source> byPath;
  for (const std::string& p : settings.modulePaths) byPath.push_back(Source{SourceKind::Module, p, p, ""});
  for (const Source& s : settings.sources) {
    if (s.kind == SourceKind::Module) byPath.push_back(s);
  }
  std::map<std::string, std::shared_ptr<TokenModule>> byFile;  // by real path
  auto alreadySeen = [&](const std::string& file, const std::string& where) {
    auto it = byFile.find(realPath(file));
    if (it == byFile.end()) return false;
    auto& places = it->second->foundIn;
    if (!where.empty() && std::find(places.begin(), places.end(), where) == places.end()) places.push_back(where);
    return true;
  };
  auto failed = [&](const Source& s, std::string e) {
    auto tm = std::make_shared<TokenModule>();
    tm->name = s.name.empty() ? s.path : s.name;
    tm->path = s.path;
    if (!s.foundIn.empty()) tm->foundIn.push_back(s.foundIn);
    tm->error = std::move(e);
    byFile.emplace(realPath(s.path), tm);
    t.modules.push_back(std::move(tm));
  };
  // A registration of a file that is gone costs one stat, and says so plainly.
  auto vanished = [&](const Source& s) {
    struct stat st {};
    if (s.path.find('/') == std::string::npos || ::stat(s.path.c_str(), &st) == 0) return false;
    failed(s, "arquivo não encontrado");
    return true;
  };
  if (!settings.modulesInProcess) {
    // Every module is loaded by a child of its own; p11-kit's registry is read by one
    // too. Nothing of a module's file runs in this process.
    auto leftOut = [&](std::string moduleName, std::string file, const std::string& where, bool trust, std::string init) {
      if (alreadySeen(file, where)) return;
      auto tm = std::make_shared<TokenModule>();
      tm->name = std::move(moduleName);
      tm->path = std::move(file);
      if (!where.empty()) tm->foundIn.push_back(where);
      tm->trust = trust;  // never searched for identities: never started
      tm->initReserved = std::move(init);
      tm->outside = !trust;
      byFile.emplace(realPath(tm->path), tm);
      t.modules.push_back(std::move(tm));
    };
    if (settings.registeredModules) {
      auto r = RegisteredModules(ChildProgram());
      if (!r) t.registeredError = r.error()->Error();
      for (auto& m : r ? *r : std::vector<RegisteredModule>{}) leftOut(m.name, m.path, "p11-kit", m.trust, m.initReserved);
    }
    for (const Source& s : byPath) {
      if (!alreadySeen(s.path, s.foundIn) && !vanished(s)) leftOut(s.name.empty() ? s.path : s.name, s.path, s.foundIn, false, "");
    }
    return t;
  }
  auto opened = p11kit();
  if (!opened) {
    const std::string e = opened.error()->Error();
    if (settings.registeredModules) t.registeredError = e;
    for (const Source& s : byPath) {
      if (!alreadySeen(s.path, s.foundIn)) failed(s, e);
    }
    return t;
  }
  const P11Kit& k = **opened;
  // p11-kit writes its complaints (bad config files, modules that fail) to stderr by
  // default; the host's stderr must stay silent, and the survey reports failures itself.
  k.be_quiet();
  auto adopt = [&](CK_FUNCTION_LIST* m, std::string moduleName, std::string file, const std::string& where) {
    if (alreadySeen(file, where)) {  // the same library registered and named again
      k.module_release(m);
      return;
    }
    auto tm = std::make_shared<TokenModule>();
    tm->name = std::move(moduleName);
    tm->path = std::move(file);
    if (!where.empty()) tm->foundIn.push_back(where);
    tm->trust = isTrustPolicy(k, m);
    tm->initReserved = takeString(k.config_option(m, "x-init-reserved"));
    tm->raw = m;
    if (tm->trust) {
      // Never searched for identities: not worth initialising at all.
      k.module_release(m);
      tm->raw = nullptr;
    }
    byFile.emplace(realPath(tm->path), tm);
    t.modules.push_back(std::move(tm));
  };
  // Unmanaged: calls go straight to the module, so a module that hangs holds only its
  // own thread, never a lock of p11-kit's that the other modules need.
  if (settings.registeredModules) {
    CK_FUNCTION_LIST** list = k.modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
    if (list == nullptr) {
      const char* msg = k.message();
      t.registeredError = "p11_kit_modules_load: " + std::string(msg ? msg : "failed");
    } else {
      for (CK_FUNCTION_LIST** m = list; *m != nullptr; ++m) {
        adopt(*m, takeString(k.module_get_name(*m)), takeString(k.module_get_filename(*m)), "p11-kit");
      }
      std::free(list);  // the array only; each module is released on its own
    }
  }
  for (const Source& s : byPath) {
    if (alreadySeen(s.path, s.foundIn) || vanished(s)) continue;
    CK_FUNCTION_LIST* m = k.module_load(s.path.c_str(), P11_KIT_MODULE_UNMANAGED);
    if (m == nullptr) {
      const char* msg = k.message();
      failed(s, LoadFailureText(msg ? msg : ""));
      continue;
    }
    adopt(m, s.name.empty() ? s.path : s.name, s.path, s.foundIn);
  }
  return t;
}

bool usable(const TokenModule& tm) {
  // The job checks come first: what a job writes is read only once it finished.
  if (tm.trust || tm.lost) return false;
  if (tm.running && !tm.running->finished()) return false;
  if (tm.raw == nullptr && !tm.module && !(tm.outside && tm.error.empty())) return false;
  if (tm.module && tm.module->failed()) return false;  // its child is gone
  return !(tm.module && tm.module->busy());
}

ModuleRun startOn(const std::shared_ptr<TokenModule>& tm, const ModuleWork& work) {
  ModuleRun run{tm, nullptr, std::make_shared<ModuleOutcome>()};
  run.job = Job::start([tm, out = run.outcome, work] {
    const Clock::time_point t0 = Clock::now();
    if (ensureInitialised(*tm)) work(tm->module, *out);
    out->seconds = secondsSince(t0);
  });
  tm->running = run.job;
  return run;
}

}  // namespace

// No module is named beside p11-kit's registry (by path or by a source).
bool TokenModules::onlyRegistered() const {
  return settings_.modulePaths.empty() && std::none_of(settings_.sources.begin(), settings_.sources.end(), [](const Source& s) {
           return s.kind == SourceKind::Module;
         });
}

bool TokenModules::any() const { return settings_.registeredModules || !onlyRegistered(); }

TokenModules::Pass TokenModules::start(const ModuleWork& work) {
  Pass p;
  p.work = work;
  p.start = Clock::now();
  p.deadline = p.start + kListingLimit;
  if (!any() || loaderLost_) return p;
  // Nothing registered and nothing named: p11-kit and its libraries are not loaded, and
  // no thread is started for them.
  if (!table_ && onlyRegistered() && !AnyRegistration(RegistryFolders(kov::pastaPessoal()))) {
    table_ = ModuleTable{};
  }
  if (table_) {
    for (const auto& tm : table_->modules) {
      if (usable(*tm)) p.runs.push_back(startOn(tm, work));
    }
    return p;
  }
  p.loaded = std::make_shared<std::pair<ModuleTable, std::vector<ModuleRun>>>();
  p.loader = Job::start([loaded = p.loaded, settings = settings_, work] {
    loaded->first = loadModules(settings);
    for (const auto& tm : loaded->first.modules) {
      if (usable(*tm)) loaded->second.push_back(startOn(tm, work));
    }
  });
  loader_ = p.loader;
  return p;
}

// The runs that finished, in module order. A module one of whose calls did not return
// in time is never called again; one still answering at the deadline is left out of
// this listing only.
std::vector<ModuleRun> TokenModules::finish(Pass& p, bool listing) {
  if (p.loader) {
    // Loading makes no module call of ours: the whole of it counts as one call.
    if (!p.loader->waitUntil(std::min(p.deadline, p.start + kCallLimit))) {
      loaderLost_ = true;  // p11-kit itself hangs: no tokens for this process
      return {};
    }
    table_ = std::move(p.loaded->first);
    p.runs = std::move(p.loaded->second);
  }
  std::vector<ModuleRun> done;
  bool givenUp = false;
  // What one run's end means for its module; true when it finished.
  auto settle = [&](ModuleRun& r) {
    TokenModule& tm = *r.module;
    switch (r.job->waitWithCallLimit(kCallLimit, p.deadline)) {
      case Job::Waited::Finished:
        if (listing) {
          tm.late = false;
          tm.lastSeconds = r.outcome->seconds;
          tm.lastCount = static_cast<int>(r.outcome->found.size());
        }
        return true;
      case Job::Waited::CallTooLong: {
        tm.lost = true;
        const char* call = r.job->callInProgress();
        tm.lostIn = call ? call : "";
        tm.lastSeconds = secondsSince(p.start);
        liveModule(tm.path)->hung = true;
        // Its child is ended: the thread waiting on it returns, and the tokens it had
        // claimed in this listing are free for the other modules.
        std::lock_guard<std::mutex> l(tm.childM);
        if (tm.child) tm.child->stop(std::string(kNoAnswer) + " (" + tm.lostIn + ")");
        givenUp = givenUp || tm.child != nullptr;
        return false;
      }
      case Job::Waited::Deadline:
        if (listing) {
          tm.late = true;
          tm.lastSeconds = secondsSince(p.start);
        }
        return false;
    }
    return false;
  };
  for (auto& r : p.runs) {
    if (settle(r)) done.push_back(std::move(r));
  }
  if (givenUp && listing && p.work) {
    // The modules that finished look again: a token a given-up module had claimed (and
    // they skipped) is theirs now; what they had already read they skip this time.
    std::vector<ModuleRun> again;
    for (const auto& r : done) {
      if (usable(*r.module)) again.push_back(startOn(r.module, p.work));
    }
    for (auto& r : again) {
      const int before = r.module->lastCount;
      if (!settle(r)) continue;
      auto first = std::find_if(done.begin(), done.end(), [&](const ModuleRun& x) { return x.module == r.module; });
      for (Copy& c : r.outcome->found) first->outcome->found.push_back(std::move(c));
      if (listing) r.module->lastCount = before + r.module->lastCount;
    }
  }
  return done;
}

std::vector<ModuleReport> TokenModules::reports(std::vector<ModuleRun>& doneCount) const {
  std::vector<ModuleReport> out;
  if (!any()) return out;
  if (!table_) {
    ModuleReport m;
    m.name = "p11-kit";
    m.error = kNoAnswer;
    out.push_back(std::move(m));
    return out;
  }
  if (!table_->registeredError.empty()) {
    ModuleReport m;
    m.name = "p11-kit";
    m.error = table_->registeredError;
    out.push_back(std::move(m));
  }
  for (const auto& tm : table_->modules) {
    auto doneOne = std::find_if(doneCount.begin(), doneCount.end(), [&](const ModuleRun& x) { return x.module == tm; });
    ModuleReport m;
    if (doneOne != doneCount.end() && tm->module) {
      m = std::move(doneOne->outcome->report);
    } else {
      m.name = tm->name;
      m.path = tm->path;
      m.trustPolicy = tm->trust;
      if (tm->lost) {
        m.error = std::string(kNoAnswer) + (tm->lostIn.empty() ? "" : " (" + tm->lostIn + ")") +
                  "; não será mais chamado";
      } else if (doneOne != doneCount.end() || !(tm->running && !tm->running->finished())) {
        m.error = tm->error;  // its job is over: what it wrote can be read
      }
    }
    if (tm->module && tm->module->failed() && !tm->lost) m.error = tm->module->failure();
    if (tm->late && !tm->lost && m.error.empty()) m.error = "a última listagem não terminou em 20 s";
    m.foundIn = tm->foundIn;
    m.listingSeconds = tm->lastSeconds;
    m.certificates = tm->late ? -1 : tm->lastCount;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace certstore::pkcs11
