#pragma once
/// Owner of one Core Foundation / Security reference.
#include <CoreFoundation/CoreFoundation.h>

#include <utility>

namespace certstore {

/// Holds at most one reference and releases it exactly once; never releases NULL.
/// Results of Copy/Create calls are adopted; borrowed (Get) results are either used
/// as plain pointers or retained into a CFRef of their own.
template <class T>
class CFRef {
 public:
  CFRef() = default;
  /// Takes over the reference a Copy/Create call handed out (NULL leaves it empty).
  static CFRef Adopt(T r) {
    CFRef c;
    c.r_ = r;
    return c;
  }
  /// Takes a reference of its own on a borrowed object.
  static CFRef Retain(T r) {
    CFRef c;
    if (r) {
      CFRetain(r);
      c.r_ = r;
    }
    return c;
  }
  CFRef(const CFRef&) = delete;
  CFRef& operator=(const CFRef&) = delete;
  CFRef(CFRef&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  CFRef& operator=(CFRef&& o) noexcept {
    if (this != &o) {
      reset();
      r_ = std::exchange(o.r_, nullptr);
    }
    return *this;
  }
  ~CFRef() { reset(); }

  /// The reference, still owned by this object.
  T get() const { return r_; }
  explicit operator bool() const { return r_ != nullptr; }
  /// Slot for an out-parameter of a Copy/Create call; drops what was held first.
  T* Out() {
    reset();
    return &r_;
  }
  /// Releases the reference now (no-op when empty).
  void reset() {
    if (r_) CFRelease(r_);
    r_ = nullptr;
  }

 private:
  T r_ = nullptr;
};

}  // namespace certstore
