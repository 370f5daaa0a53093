#pragma once
/// The token modules of a store: p11-kit's registry and the modules named by path, each
/// called on threads of its own, and given up for the process when a call never returns.
/// The rest of the store sees only this: a pass that runs some work on every usable
/// module, what came back in time, and the survey's lines for the modules.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "certstore/pkcs11/job.h"
#include "certstore/pkcs11/module.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "certstore/pkcs11/scan.h"

namespace certstore::pkcs11 {

/// One registered or explicitly named module (defined where the modules are run).
struct TokenModule;

/// What one module's job gives back: identities for a listing, a report for the survey.
struct ModuleOutcome {
  std::vector<Copy> found;
  ModuleReport report;
  double seconds = 0;  // from the job's start to its end, loading included
};
using ModuleWork = std::function<void(const std::shared_ptr<Module>&, ModuleOutcome&)>;

/// One job per usable module, started side by side.
struct ModuleRun {
  std::shared_ptr<TokenModule> module;
  std::shared_ptr<Job> job;
  std::shared_ptr<ModuleOutcome> outcome;
};

/// The store's token modules, as p11-kit loaded them (without initialising any).
struct ModuleTable {
  std::vector<std::shared_ptr<TokenModule>> modules;
  std::string registeredError;  ///< why the registered modules could not be loaded
};

/// The token modules of one store, loaded on a thread of their own at the first pass.
class TokenModules {
 public:
  explicit TokenModules(Settings settings) : settings_(std::move(settings)) {}

  /// A pass over the token modules: the work runs on each usable module's own thread while
  /// the caller does its own part (the databases), then finish() collects what came back.
  struct Pass {
    Job::Clock::time_point start;
    Job::Clock::time_point deadline;
    std::shared_ptr<Job> loader;  ///< first pass: loads the table, then starts the runs
    std::shared_ptr<std::pair<ModuleTable, std::vector<ModuleRun>>> loaded;
    std::vector<ModuleRun> runs;
    ModuleWork work;  ///< run again on the modules that finished when one is given up
  };

  /// Whether the store has any token module to look at (registered or named).
  bool any() const;
  Pass start(const ModuleWork& work);
  /// The runs that finished, in module order; a listing (`listing`) also records what it
  /// took and found in each.
  std::vector<ModuleRun> finish(Pass& p, bool listing);
  /// The survey's lines for the modules, after a pass whose work wrote each report;
  /// empty when the store has no token module at all.
  std::vector<ModuleReport> reports(std::vector<ModuleRun>& finished) const;

 private:
  bool onlyRegistered() const;

  Settings settings_;
  // Until the loader finished, `table_` is empty and only `loader_` may be touched.
  std::optional<ModuleTable> table_;
  std::shared_ptr<Job> loader_;
  bool loaderLost_ = false;
};

}  // namespace certstore::pkcs11
