#pragma once
/// Session and object helpers every side of the PKCS#11 store uses: an owned session, the
/// object search, attribute reads, the slot list and the blank-padded text fields.
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "certstore/certstore.h"
#include "certstore/pkcs11/p11.h"

namespace certstore::pkcs11 {

/// A blank-padded PKCS#11 text field without its padding (and without NULs some tokens use).
std::string trimmed(const unsigned char* s, std::size_t n);

/// Open session that is logged out (if we logged in) and closed on every way out.
class Session {
 public:
  Session() = default;
  Session(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h) : f_(f), h_(h) {}
  ~Session();
  Session(Session&& o) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  CK_SESSION_HANDLE handle() const { return h_; }
  void markLoggedIn() { loggedIn_ = true; }

 private:
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
  bool open_ = true;
  bool loggedIn_ = false;
};

/// Every object matching `tmpl` (one search).
kov::Resultado<std::vector<CK_OBJECT_HANDLE>> findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                                      CK_ATTRIBUTE* tmpl, CK_ULONG n, Origin origin);

/// Values of `types` on one object; an attribute the object lacks comes back empty.
/// Gives the call's outcome (e.g. CKR_OBJECT_HANDLE_INVALID for an object deleted meanwhile).
Rv readAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                  const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>& values);

/// The slots of `f` that hold a token.
kov::Resultado<std::vector<CK_SLOT_ID>> slotsOf(CK_FUNCTION_LIST* f, Origin o);

}  // namespace certstore::pkcs11
