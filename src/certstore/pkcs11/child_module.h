#pragma once
/// A PKCS#11 module out of the process: a child program loads it and serves it over a
/// socket, and the store calls it through a function list of its own whose every call is a
/// message to that child. A module that crashes, exits, hangs or prints costs only its child.
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comum/erro.h"

namespace certstore::pkcs11 {

/// The road to a child: one request out, its reply back.
class ChildLink {
 public:
  virtual ~ChildLink() = default;
  /// Sends `request` and waits for its reply; nullopt when the child is gone. Called from
  /// several threads at once.
  virtual std::optional<std::vector<std::uint8_t>> exchange(const std::vector<std::uint8_t>& request) = 0;
  /// What became of the child once exchange() failed ("terminou pelo sinal 11 (SIGSEGV)").
  virtual std::string ending() = 0;
  /// Ends the child now (it may be inside a call that never returns).
  virtual void kill() = 0;
};

/// The calls of one module, through its child.
class ChildModule {
 public:
  /// Starts `program` to serve the module file `path` (greet() then waits for it to load).
  static kov::Resultado<std::shared_ptr<ChildModule>> Start(const std::string& program, const std::string& path);
  /// Waits for the child to say it loaded the module; else what is wrong with the file or
  /// the child, in Portuguese.
  std::string greet();
  /// Calls through `link` (the fuzz target's and the tests' own roads). Error when every
  /// function list is in use.
  static kov::Resultado<std::shared_ptr<ChildModule>> Over(std::unique_ptr<ChildLink> link);
  ~ChildModule();
  ChildModule(const ChildModule&) = delete;
  ChildModule& operator=(const ChildModule&) = delete;

  /// The function list that reaches this child (the calls the store makes; others are null).
  CK_FUNCTION_LIST* functions() const;
  /// What happened to the child, naming the call it was in; empty while it answers.
  std::string failure() const;
  bool failed() const { return failed_.load(); }
  /// Gives the child up: it is ended, and every later call fails at once.
  void stop(const std::string& why);

  // The calls, as the function list's entries make them.
  CK_RV call(std::uint8_t what, const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply);

 private:
  explicit ChildModule(std::unique_ptr<ChildLink> link, int index) : link_(std::move(link)), index_(index) {}
  void fail(std::string why);

  std::unique_ptr<ChildLink> link_;
  int index_;
  mutable std::mutex failM_;
  std::string failure_;
  std::atomic<bool> failed_{false};
};

/// A module p11-kit's registry names, as a child read it.
struct RegisteredModule {
  std::string name;
  std::string path;
  bool trust = false;        ///< trust-policy: never searched for identities
  std::string initReserved;  ///< x-init-reserved, handed to C_Initialize
};
/// p11-kit's registered modules, read by `program` in a child (p11-kit loads every module
/// to name it); the error says what became of that child.
kov::Resultado<std::vector<RegisteredModule>> RegisteredModules(const std::string& program);

/// The child program beside this executable ("" when there is none).
std::string ChildProgram();

/// The loader's complaint about a module file, in the words the survey uses.
std::string LoadFailureText(const std::string& loaderText);

}  // namespace certstore::pkcs11
