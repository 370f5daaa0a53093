// The child's side: every request becomes one call into the module, made with buffers
// of the sizes the store asked for, and the reply carries back exactly what came out.
#include "certstore/pkcs11/serve.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <mutex>
#include <thread>
#include <cstring>
#include <string>

namespace certstore::pkcs11 {
namespace {

using wire::Call;

// The return code sent back when the module's function list leaves an entry null, so each reply
// still carries a return value.
CK_RV missing() { return CKR_FUNCTION_NOT_SUPPORTED; }

// Attribute templates of a search: types and values, kept alive by `values`.
bool readTemplate(wire::Reader& r, std::vector<CK_ATTRIBUTE>& t, std::vector<std::vector<std::uint8_t>>& values) {
  const std::uint64_t n = r.u64();
  // Caps the attribute count at 64, so a bad count on the wire cannot make it allocate without
  // bound; the count is checked before anything is resized.
  if (!r.ok() || n > 64) return false;
  t.resize(n);
  values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    t[i].type = r.u64();
    const bool has = r.u8() != 0;
    auto v = r.bytes();
    values[i].assign(v.begin(), v.end());
    t[i].pValue = has ? values[i].data() : nullptr;
    t[i].ulValueLen = values[i].size();
  }
  // Only ok() and not complete(), because the caller reads further fields after the template.
  return r.ok();
}

// The calls that fill one plain structure about a slot or a session.
template <class T, class Fn>
bool answerInfo(Fn fn, wire::Reader& r, wire::Writer& out) {
  const CK_ULONG which = r.u64();
  // The request carries only the slot or session id. The reply is the return code and then the
  // structure's raw bytes, zeroed when the call failed.
  if (!r.complete()) return false;
  T i{};
  out.u64(fn ? fn(which, &i) : missing());
  out.raw(i);
  return true;
}

}  // namespace

// Reads a one-byte call tag, decodes that call's arguments and refuses trailing bytes with
// complete() before calling the module. The return code is written first. False means a malformed
// request or an unknown tag.
bool AnswerRequest(CK_FUNCTION_LIST* f, std::span<const std::uint8_t> request, wire::Writer& out) {
  wire::Reader r(request);
  const auto call = static_cast<Call>(r.u8());
  switch (call) {
    case Call::Initialize: {
      const bool has = r.u8() != 0;
      auto v = r.bytes();
      std::string reserved(v.begin(), v.end());
      if (!r.complete()) return false;
      CK_C_INITIALIZE_ARGS args{};
      // The module may rely on the system's locks because Workers call it from several threads at
      // once.
      args.flags = CKF_OS_LOCKING_OK;
      args.pReserved = has ? reserved.data() : nullptr;
      out.u64(f->C_Initialize ? f->C_Initialize(&args) : missing());
      return true;
    }
    case Call::Finalize:
      if (!r.complete()) return false;
      out.u64(f->C_Finalize ? f->C_Finalize(nullptr) : missing());
      return true;
    case Call::GetInfo: {
      if (!r.complete()) return false;
      CK_INFO i{};
      const CK_RV rv = f->C_GetInfo ? f->C_GetInfo(&i) : missing();
      out.u64(rv);
      out.raw(i);
      return true;
    }
    case Call::GetSlotList: {
      const CK_BBOOL present = r.u8();
      const bool hasList = r.u8() != 0;
      CK_ULONG n = r.u64();
      // Dividing instead of multiplying keeps the size check itself from overflowing.
      if (!r.complete() || n > wire::kMaxValue / sizeof(CK_SLOT_ID)) return false;
      std::vector<CK_SLOT_ID> ids(hasList ? n : 0);
      const CK_RV rv = f->C_GetSlotList ? f->C_GetSlotList(present, hasList ? ids.data() : nullptr, &n) : missing();
      out.u64(rv);
      // The count always travels, so a size query (no list) or CKR_BUFFER_TOO_SMALL still tells
      // the store how many slots there are.
      out.u64(n);
      if (rv == CKR_OK && hasList) {
        // Clamps to the buffer. If the store offered 4 and the module reports 2, two ids are sent.
        // A reported count above 4 still sends only 4.
        ids.resize(std::min<std::size_t>(n, ids.size()));
        out.u64(ids.size());
        for (CK_SLOT_ID id : ids) out.u64(id);
      }
      return true;
    }
    case Call::GetSlotInfo:
      return answerInfo<CK_SLOT_INFO>(f->C_GetSlotInfo, r, out);
    case Call::GetTokenInfo:
      return answerInfo<CK_TOKEN_INFO>(f->C_GetTokenInfo, r, out);
    case Call::OpenSession: {
      const CK_SLOT_ID id = r.u64();
      const CK_FLAGS flags = r.u64();
      if (!r.complete()) return false;
      CK_SESSION_HANDLE h = 0;
      out.u64(f->C_OpenSession ? f->C_OpenSession(id, flags, nullptr, nullptr, &h) : missing());
      out.u64(h);
      return true;
    }
    case Call::CloseSession:
    case Call::Logout:
    case Call::FindObjectsFinal: {
      const CK_SESSION_HANDLE h = r.u64();
      if (!r.complete()) return false;
      // These three calls take only a session handle, so they share one decoding.
      auto fn = call == Call::CloseSession ? f->C_CloseSession : call == Call::Logout ? f->C_Logout : f->C_FindObjectsFinal;
      out.u64(fn ? fn(h) : missing());
      return true;
    }
    case Call::GetSessionInfo:
      return answerInfo<CK_SESSION_INFO>(f->C_GetSessionInfo, r, out);
    case Call::Login: {
      const CK_SESSION_HANDLE h = r.u64();
      const CK_USER_TYPE user = r.u64();
      const bool has = r.u8() != 0;
      auto v = r.bytes();
      std::vector<std::uint8_t> pin(v.begin(), v.end());
      const bool ok = r.complete();
      CK_RV rv = CKR_OK;
      if (ok) rv = f->C_Login ? f->C_Login(h, user, has ? pin.data() : nullptr, pin.size()) : missing();
      // The PIN copy is wiped before any return, including the malformed case where the module was
      // never called.
      wire::wipe(pin);
      if (!ok) return false;
      out.u64(rv);
      return true;
    }
    case Call::FindObjectsInit: {
      const CK_SESSION_HANDLE h = r.u64();
      std::vector<CK_ATTRIBUTE> t;
      std::vector<std::vector<std::uint8_t>> values;
      if (!readTemplate(r, t, values) || !r.complete()) return false;
      out.u64(f->C_FindObjectsInit ? f->C_FindObjectsInit(h, t.data(), t.size()) : missing());
      return true;
    }
    case Call::FindObjects: {
      const CK_SESSION_HANDLE h = r.u64();
      const CK_ULONG max = r.u64();
      if (!r.complete() || max > wire::kMaxValue / sizeof(CK_OBJECT_HANDLE)) return false;
      std::vector<CK_OBJECT_HANDLE> hs(max);
      CK_ULONG n = 0;
      const CK_RV rv = f->C_FindObjects ? f->C_FindObjects(h, hs.data(), max, &n) : missing();
      out.u64(rv);
      // A count larger than the buffer the module was given is cut to that buffer.
      n = std::min<CK_ULONG>(n, max);
      out.u64(rv == CKR_OK ? n : 0);
      for (CK_ULONG i = 0; rv == CKR_OK && i < n; ++i) out.u64(hs[i]);
      return true;
    }
    case Call::GetAttributeValue: {
      const CK_SESSION_HANDLE h = r.u64();
      const CK_OBJECT_HANDLE o = r.u64();
      const std::uint64_t n = r.u64();
      if (!r.ok() || n > 64) return false;
      std::vector<CK_ATTRIBUTE> t(n);
      std::vector<std::vector<std::uint8_t>> values(n);
      for (std::size_t i = 0; i < n; ++i) {
        t[i].type = r.u64();
        const bool has = r.u8() != 0;
        const std::uint64_t len = r.u64();
        if (!r.ok() || len > wire::kMaxValue) return false;
        // A buffer exists only when the store asked for the value; otherwise the call is a length
        // query, and ulValueLen still carries the requested length.
        if (has) values[i].resize(len);
        t[i].pValue = has ? values[i].data() : nullptr;
        t[i].ulValueLen = len;
      }
      if (!r.complete()) return false;
      const CK_RV rv = f->C_GetAttributeValue ? f->C_GetAttributeValue(h, o, t.data(), t.size()) : missing();
      out.u64(rv);
      for (std::size_t i = 0; i < n; ++i) {
        // The length always travels, so the store learns the needed size or
        // CK_UNAVAILABLE_INFORMATION even when no value follows.
        out.u64(t[i].ulValueLen);
        // A value travels only when the module says it filled the buffer it was given.
        const bool filled = t[i].pValue != nullptr && t[i].ulValueLen != CK_UNAVAILABLE_INFORMATION &&
                            t[i].ulValueLen <= values[i].size();
        out.u8(filled);
        if (filled) out.bytes(values[i].data(), t[i].ulValueLen);
      }
      return true;
    }
    case Call::SignInit: {
      const CK_SESSION_HANDLE h = r.u64();
      CK_MECHANISM m{};
      m.mechanism = r.u64();
      const bool has = r.u8() != 0;
      auto p = r.bytes();
      std::vector<std::uint8_t> param(p.begin(), p.end());
      const CK_OBJECT_HANDLE key = r.u64();
      if (!r.complete()) return false;
      m.pParameter = has ? param.data() : nullptr;
      m.ulParameterLen = param.size();
      out.u64(f->C_SignInit ? f->C_SignInit(h, &m, key) : missing());
      return true;
    }
    case Call::Sign: {
      const CK_SESSION_HANDLE h = r.u64();
      auto d = r.bytes();
      std::vector<std::uint8_t> data(d.begin(), d.end());
      const bool has = r.u8() != 0;
      CK_ULONG len = r.u64();
      if (!r.complete() || len > wire::kMaxValue) return false;
      std::vector<std::uint8_t> sig(has ? len : 0);
      const CK_RV rv = f->C_Sign ? f->C_Sign(h, data.data(), data.size(), has ? sig.data() : nullptr, &len) : missing();
      out.u64(rv);
      out.u64(len);
      // Follows the same two-step pattern as GetAttributeValue. A call without a buffer returns
      // only the length, and the signature travels only on success within the buffer's size.
      const bool filled = rv == CKR_OK && has && len <= sig.size();
      out.u8(filled);
      if (filled) out.bytes(sig.data(), len);
      return true;
    }
  }
  // An unknown call tag lands here and counts as a malformed request.
  return false;
}

namespace {

// Requests are answered side by side, as the store makes them: a call that waits for the
// person (a PIN pad) must not hold up the C_CloseSession that cancels it. The workers take
// turns reading: the one that read a request makes the call itself, and another reads
// the next; a new worker starts only when none is left to read.
class Workers {
 public:
  Workers(CK_FUNCTION_LIST* f, int fd) : f_(f), fd_(fd) {}
  // readM_ lets one worker at a time wait for a request. idle_ counts the workers not busy inside
  // a module call. The first worker starts with idle_ at 1 and drops it to 0 on reading, so it
  // restores the count and starts a second reader before making its call. Once the call ends,
  // idle_ is 2. The pool grows only as far as the number of calls running at once, plus one
  // reader.
  void work() {
    while (true) {
      std::optional<std::vector<std::uint8_t>> req;
      {
        std::lock_guard<std::mutex> l(readM_);
        req = wire::receive(fd_);
        // Once the connection ends or fails, each worker leaves here in turn as it gets the read
        // lock.
        if (!req) return;
        std::lock_guard<std::mutex> c(countM_);
        if (--idle_ == 0) {
          ++idle_;
          std::thread([this] { work(); }).detach();
        }
      }
      answer(*req);
      // The request may hold a PIN or data to sign, so it is wiped once answered.
      wire::wipe(*req);
      std::lock_guard<std::mutex> c(countM_);
      ++idle_;
    }
  }

 private:
  void answer(const std::vector<std::uint8_t>& req) {
    wire::Reader r(req);
    // The first 8 bytes are the request id, echoed back so the store can match replies that arrive
    // out of order. subspan(8) runs only after ok() confirmed those bytes were there.
    const std::uint64_t id = r.u64();
    wire::Writer reply;
    reply.u64(id);
    if (!r.ok() || !AnswerRequest(f_, std::span<const std::uint8_t>(req).subspan(8), reply)) {
      ::shutdown(fd_, SHUT_RDWR);  // nonsense from the store's side: the child leaves
      return;
    }
    // Keeps two workers' replies from interleaving on the socket.
    std::lock_guard<std::mutex> l(sendM_);
    (void)wire::send(fd_, reply.body());
  }

  CK_FUNCTION_LIST* f_;
  int fd_;
  std::mutex readM_;
  std::mutex countM_;
  int idle_ = 1;  // the first worker, the caller of ServeModule
  std::mutex sendM_;
};

}  // namespace

// Blocks the calling thread, which becomes the first worker, until the connection ends.
void ServeModule(CK_FUNCTION_LIST* f, int fd) {
  // Never destroyed: workers may still be inside the module when the child leaves.
  (new Workers(f, fd))->work();
}

}  // namespace certstore::pkcs11
