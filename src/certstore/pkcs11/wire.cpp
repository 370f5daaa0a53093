// The framing of the store's messages to and from a module's child process.
#include "certstore/pkcs11/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace certstore::pkcs11::wire {

const char* callName(std::uint8_t call) {
  static constexpr const char* kNames[] = {
      nullptr, "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetSlotList", "C_GetSlotInfo",
      "C_GetTokenInfo", "C_OpenSession", "C_CloseSession", "C_GetSessionInfo", "C_Login",
      "C_Logout", "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal",
      "C_GetAttributeValue", "C_SignInit", "C_Sign",
  };
  // The index is the Call value, so this table's order must match the enum. 0 and anything past
  // Sign give nullptr.
  return call < std::size(kNames) ? kNames[call] : nullptr;
}

void wipe(std::vector<std::uint8_t>& b) {
  if (!b.empty()) explicit_bzero(b.data(), b.size());
}

Writer::~Writer() { wipe(b_); }

void Writer::u64(std::uint64_t v) {
  // Little-endian: 0x0102 becomes 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::bytes(const void* p, std::size_t n) {
  // An 8-byte length comes first. With n == 0 only the length is written, and `p` is never read.
  u64(n);
  const auto* c = static_cast<const std::uint8_t*>(p);
  if (n != 0) b_.insert(b_.end(), c, c + n);
}

std::uint8_t Reader::u8() {
  // A failure is permanent: once `ok_` is false, every later read gives zero without looking at
  // the data.
  if (!ok_ || b_.empty()) return fail(), 0;
  const std::uint8_t v = b_[0];
  b_ = b_.subspan(1);
  return v;
}

std::uint64_t Reader::u64() {
  if (!ok_ || b_.size() < 8) return fail(), 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b_[i]} << (8 * i);
  b_ = b_.subspan(8);
  return v;
}

std::span<const std::uint8_t> Reader::bytes(std::size_t max) {
  const std::uint64_t n = u64();
  // The length is checked against both the caller's ceiling and the bytes left. Its 8 bytes are
  // already consumed when this fails.
  if (!ok_ || n > max || n > b_.size()) return fail(), std::span<const std::uint8_t>{};
  auto s = b_.first(n);
  b_ = b_.subspan(n);
  return s;
}

namespace {

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. A zero return
    // counts as failure so the loop cannot spin.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // End of stream partway through a message is a failure. Whatever was read is then discarded by
    // the caller.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

bool send(int fd, const std::vector<std::uint8_t>& body) {
  if (body.size() > kMaxMessage) return false;
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  return writeAll(fd, len, 4) && writeAll(fd, body.data(), body.size());
}

std::optional<std::vector<std::uint8_t>> receive(int fd) {
  std::uint8_t len[4];
  if (!readAll(fd, len, 4)) return std::nullopt;
  // len[3] is widened before the shift so that bit 31 does not land in a signed int.
  const std::uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (std::uint32_t{len[3]} << 24);
  // The length is checked before allocating, so a bad prefix cannot make this allocate up to 4
  // GiB.
  if (n > kMaxMessage) return std::nullopt;
  std::vector<std::uint8_t> b(n);
  if (!readAll(fd, b.data(), n)) return std::nullopt;
  return b;
}

}  // namespace certstore::pkcs11::wire
