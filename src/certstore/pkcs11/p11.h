#pragma once
/// The one door to PKCS#11 code: every C_* call returns through `Rv`, which turns a return
/// code into an error that names the function and the code, and classifies itself.
#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>
#include <utility>

#include "certstore/pkcs11/job.h"
#include "comum/erro.h"
#include "comum/falha_assinatura.h"

namespace certstore::pkcs11 {

/// Where a key lives; it chooses the wording of the user messages.
enum class Origin { Database, Token };

/// A signing failure the store recognised; empty when it recognised none.
using Failure = std::optional<kov::FalhaAssinatura>;

/// Error of a token or database operation, offering the Classificavel capability.
class TokenError final : public kov::NoErro, public kov::Classificavel {
 public:
  TokenError(std::string text, Failure failure, Origin origin)
      : text_(std::move(text)), failure_(failure), origin_(origin) {}
  std::string Error() const override { return text_; }
  /// The failure in the words of a token PIN or of the database password; empty when
  /// unclassified.
  std::pair<std::string, std::string> Classificar() const override;

 private:
  std::string text_;
  Failure failure_;
  Origin origin_;
};

/// Symbolic name of a return code ("CKR_PIN_INCORRECT"; "CKR_0x%08lX" when unknown).
std::string rvName(CK_RV rv);
/// The signing failure a return code stands for (empty when none).
Failure rvFailure(CK_RV rv);
/// An error that classifies itself as `failure`.
kov::Erro tokenError(std::string text, Failure failure, Origin origin);

/// Outcome of one PKCS#11 call.
struct Rv {
  const char* function;
  CK_RV rv;
  bool ok() const { return rv == CKR_OK; }
  /// "C_Login: CKR_PIN_INCORRECT", classified by the return code.
  kov::Erro error(Origin origin) const;
};

/// Calls `fn(args...)` and keeps its name beside the return code. The job running on this
/// thread (if any) knows how long the call has lasted: a listing gives up a module by that.
template <class Fn, class... Args>
Rv call(const char* name, Fn fn, Args&&... args) {
  if (fn == nullptr) return Rv{name, CKR_FUNCTION_NOT_SUPPORTED};
  Job::callStarts(name);
  const CK_RV rv = fn(std::forward<Args>(args)...);
  Job::callEnds();
  return Rv{name, rv};
}

}  // namespace certstore::pkcs11

/// Calls function `name` of the function list `fl`, e.g. P11(f, C_Login, s, CKU_USER, p, n).
#define P11(fl, name, ...) ::certstore::pkcs11::call(#name, (fl)->name __VA_OPT__(, ) __VA_ARGS__)
