#pragma once
/// The messages between the store and a module's child process: a 4-byte length and a
/// body of fixed-width numbers and length-prefixed byte strings. Both ends are the same
/// build, so plain structures without pointers (CK_TOKEN_INFO and the like) travel as bytes.
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace certstore::pkcs11::wire {

/// The PKCS#11 calls the store makes, by number.
enum class Call : std::uint8_t {
  Initialize = 1, Finalize, GetInfo, GetSlotList, GetSlotInfo, GetTokenInfo, OpenSession,
  CloseSession, GetSessionInfo, Login, Logout, FindObjectsInit, FindObjects, FindObjectsFinal,
  GetAttributeValue, SignInit, Sign,
};
/// Name of a call ("C_Login"), or nullptr for a number that is none.
const char* callName(std::uint8_t call);

/// No body may exceed this: a certificate, a signature or a search's handles fit with room.
inline constexpr std::size_t kMaxMessage = 8u << 20;
/// No single attribute value, slot list or handle list may exceed this many bytes.
inline constexpr std::size_t kMaxValue = 1u << 20;

/// Builds a body. Wiped when destroyed: a PIN may have passed through it.
class Writer {
 public:
  ~Writer();
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u64(std::uint64_t v);
  void bytes(const void* p, std::size_t n);
  template <class T>
  void raw(const T& v) { bytes(&v, sizeof v); }
  std::vector<std::uint8_t>& body() { return b_; }

 private:
  std::vector<std::uint8_t> b_;
};

/// Reads a body; after the first short read every read gives zeros and ok() is false.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::uint8_t u8();
  std::uint64_t u64();
  /// A byte string of at most `max` bytes.
  std::span<const std::uint8_t> bytes(std::size_t max = kMaxValue);
  /// A plain structure sent with raw(); false (and `v` untouched) when it does not fit.
  template <class T>
  bool raw(T& v) {
    auto s = bytes(sizeof v);
    if (!ok_ || s.size() != sizeof v) return fail();
    std::memcpy(&v, s.data(), sizeof v);
    return true;
  }
  bool ok() const { return ok_; }
  /// Whether everything was read and nothing was left over.
  bool complete() const { return ok_ && b_.empty(); }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  std::span<const std::uint8_t> b_;
  bool ok_ = true;
};

/// Sends one body on `fd` (no SIGPIPE when the other end is gone); false when it failed.
bool send(int fd, const std::vector<std::uint8_t>& body);
/// Receives one body from `fd`; nullopt on end of stream, an error or an oversized length.
std::optional<std::vector<std::uint8_t>> receive(int fd);

/// Sets every byte of `b` to zero in a way the compiler keeps.
void wipe(std::vector<std::uint8_t>& b);

}  // namespace certstore::pkcs11::wire
