#pragma once
/// Where a store gets the PINs and passwords it must ask for itself, and the notice it
/// leaves open while a card reader's keypad waits. Declared here, answered above the
/// store (over the desktop dialogs), so the store never opens a window itself.
#include <memory>
#include <string>

#include "comum/segredo.h"

namespace certstore {

/// Outcome of asking for a PIN or a password.
struct SecretAnswer {
  enum class State { Typed, Cancelled, Unavailable } state = State::Unavailable;
  kov::Segredo value;  ///< meaningful only when Typed; wiped on destruction
};

/// A notice left open while something else happens; it closes when this goes.
class OpenNotice {
 public:
  virtual ~OpenNotice() = default;
};

/// Asks the person for secrets on the store's behalf.
class PinSource {
 public:
  virtual ~PinSource() = default;
  /// A hidden entry with `title` and `text`.
  virtual SecretAnswer AskSecret(const std::string& title, const std::string& text) = 0;
  /// Opens a notice without waiting for it (while a reader's keypad waits); nullptr when
  /// none can be left open.
  virtual std::unique_ptr<OpenNotice> ShowNotice(const std::string& title, const std::string& text) = 0;
  /// Whether the person can be asked at all.
  virtual bool Available() = 0;
};

}  // namespace certstore
