#pragma once
/// The host's answer channel as something to watch: whoever waits on the person (a dialog
/// runner, a card reader's keypad) is handed this value by the host and ends the wait,
/// and the host, when the channel's reader is gone.
#include <atomic>
#include <functional>
#include <memory>

namespace kov {

/// The answer channel and what ends the host when its reader is gone. Owned by the host
/// and unwatched until `vigiar`; set once, before any watch of it starts.
class CanalVigiado {
 public:
  CanalVigiado() = default;
  CanalVigiado(const CanalVigiado&) = delete;
  CanalVigiado& operator=(const CanalVigiado&) = delete;

  /// From now on `fd` is watched, and `aoCair` runs when its reader is gone.
  void vigiar(int fd, std::function<void()> aoCair);
  /// Whether `vigiar` was called and `conferir` has not yet found the reader gone.
  bool vigiado() const { return vigiado_.load(); }
  /// The watched descriptor; -1 when unwatched.
  int fd() const { return fd_; }
  /// Runs what ends the host.
  void cair() const;
  /// When watched and the reader has gone, runs `aoCair` (once) and gives true; otherwise
  /// returns false at once. For work that runs on in the host's own thread (a dialog on
  /// Windows a few times a second, a batch before each signature).
  bool conferir() const;

 private:
  int fd_ = -1;
  mutable std::atomic<bool> vigiado_{false};
  std::function<void()> aoCair_;
};

/// While it lives, watches `canal` from a thread of its own, for the waits that run no
/// child of ours to the end (a notice left open while a card reader waits for its keypad).
/// When the reader is gone, `antes` runs on that thread, then the host ends as it does
/// when a dialog's reader goes. Unwatched or null `canal`: does nothing.
class Vigia {
 public:
  Vigia(const CanalVigiado* canal, std::function<void()> antes);
  /// Stops watching; a reader found gone at this moment still counts.
  ~Vigia();
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;

 private:
  struct Estado;
  std::unique_ptr<Estado> estado_;
};

}  // namespace kov
