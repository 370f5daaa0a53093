// Session and object helpers: the owned session, the object search with its ceilings,
// attribute reads in one call or two, and the slot list.
#include "certstore/pkcs11/session.h"

#include <algorithm>
#include <array>
#include <string>

namespace certstore::pkcs11 {

std::string trimmed(const unsigned char* s, std::size_t n) {
  std::size_t end = n;
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\0')) --end;
  return std::string(reinterpret_cast<const char*>(s), end);
}

Session::~Session() {
  if (!open_ || f_ == nullptr) return;
  // Errors here change nothing for the caller: the session is gone either way.
  if (loggedIn_) (void)P11(f_, C_Logout, h_);
  (void)P11(f_, C_CloseSession, h_);
}

Session::Session(Session&& o) noexcept : f_(o.f_), h_(o.h_), open_(o.open_), loggedIn_(o.loggedIn_) {
  o.open_ = false;
}

namespace {

// Ceilings on what a module's answers may make us allocate: far beyond any real token,
// far below what would exhaust memory. A module past them is broken, and costs an error
// for it alone.
constexpr std::size_t kMaxObjects = 65536;
constexpr CK_ULONG kMaxSlots = 4096;
constexpr CK_ULONG kMaxAttributeSize = 1 << 20;

}  // namespace

kov::Resultado<std::vector<CK_OBJECT_HANDLE>> findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                                      CK_ATTRIBUTE* tmpl, CK_ULONG n, Origin origin) {
  if (Rv r = P11(f, C_FindObjectsInit, s, tmpl, n); !r.ok()) return kov::falha(r.error(origin));
  std::vector<CK_OBJECT_HANDLE> all;
  std::array<CK_OBJECT_HANDLE, 64> batch;
  for (;;) {
    // A module whose search never ends (it keeps filling every batch) would grow the
    // list for ever; no token holds this many objects.
    if (all.size() >= kMaxObjects) {
      (void)P11(f, C_FindObjectsFinal, s);
      return kov::falha(tokenError("C_FindObjects: more than " + std::to_string(kMaxObjects) + " objects", std::nullopt, origin));
    }
    CK_ULONG found = 0;
    Rv r = P11(f, C_FindObjects, s, batch.data(), static_cast<CK_ULONG>(batch.size()), &found);
    if (!r.ok()) {
      (void)P11(f, C_FindObjectsFinal, s);
      return kov::falha(r.error(origin));
    }
    // A module that reports more handles than it was given room for is not believed.
    found = std::min<CK_ULONG>(found, static_cast<CK_ULONG>(batch.size()));
    all.insert(all.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(found));
    if (found < batch.size()) break;
  }
  if (Rv r = P11(f, C_FindObjectsFinal, s); !r.ok()) return kov::falha(r.error(origin));
  return all;
}

namespace {

// Room the first read gives each attribute: a typical certificate and a key identifier
// (usually a SHA-1) fit, so one call almost always does; a larger value costs the
// two-call form.
CK_ULONG expectedSize(CK_ATTRIBUTE_TYPE t) { return t == CKA_VALUE ? 4096 : 256; }

// A missing attribute is reported per attribute (CK_UNAVAILABLE_INFORMATION) with one of
// these codes for the whole call; the other attributes are still valid.
bool usable(const Rv& r) { return r.ok() || r.rv == CKR_ATTRIBUTE_TYPE_INVALID || r.rv == CKR_ATTRIBUTE_SENSITIVE; }

void keepLengths(const std::vector<CK_ATTRIBUTE>& t, std::vector<Bytes>& values) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      values[i].clear();
    } else {
      values[i].resize(std::min<std::size_t>(values[i].size(), t[i].ulValueLen));  // never past what we own
    }
  }
}

// The sizes first, then the values.
Rv readAttributesSizedFirst(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                            const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>& values) {
  std::vector<CK_ATTRIBUTE> t(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) t[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
  Rv r = P11(f, C_GetAttributeValue, s, o, t.data(), static_cast<CK_ULONG>(t.size()));
  if (!usable(r)) return r;
  values.assign(types.size(), Bytes{});
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      t[i].ulValueLen = 0;
      continue;
    }
    // A length no attribute has (a module's garbage, or a value just below
    // CK_UNAVAILABLE_INFORMATION) sizes nothing: the object is unreadable.
    if (t[i].ulValueLen > kMaxAttributeSize) return Rv{"C_GetAttributeValue (length out of range)", CKR_GENERAL_ERROR};
    values[i].resize(t[i].ulValueLen);
    t[i].pValue = values[i].empty() ? nullptr : values[i].data();
  }
  r = P11(f, C_GetAttributeValue, s, o, t.data(), static_cast<CK_ULONG>(t.size()));
  if (!usable(r)) return r;
  keepLengths(t, values);
  return Rv{"C_GetAttributeValue", CKR_OK};
}

}  // namespace

Rv readAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                  const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>& values) {
  values.resize(types.size());
  std::vector<CK_ATTRIBUTE> t(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    values[i].resize(expectedSize(types[i]));
    t[i] = CK_ATTRIBUTE{types[i], values[i].data(), static_cast<CK_ULONG>(values[i].size())};
  }
  Rv r = P11(f, C_GetAttributeValue, s, o, t.data(), static_cast<CK_ULONG>(t.size()));
  if (r.rv == CKR_BUFFER_TOO_SMALL) return readAttributesSizedFirst(f, s, o, types, values);
  if (!usable(r)) return r;
  keepLengths(t, values);
  return Rv{"C_GetAttributeValue", CKR_OK};
}

kov::Resultado<std::vector<CK_SLOT_ID>> slotsOf(CK_FUNCTION_LIST* f, Origin o) {
  // A token plugged in between the count and the list makes the count too small: the
  // module says so (CKR_BUFFER_TOO_SMALL) and we count again, a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    CK_ULONG n = 0;
    if (Rv r = P11(f, C_GetSlotList, CK_TRUE, nullptr, &n); !r.ok()) return kov::falha(r.error(o));
    if (n > kMaxSlots) {
      return kov::falha(tokenError("C_GetSlotList: slot count out of range (" + std::to_string(n) + ")", std::nullopt, o));
    }
    std::vector<CK_SLOT_ID> ids(n);
    if (n == 0) return ids;
    Rv r = P11(f, C_GetSlotList, CK_TRUE, ids.data(), &n);
    if (r.rv == CKR_BUFFER_TOO_SMALL) continue;
    if (!r.ok()) return kov::falha(r.error(o));
    ids.resize(std::min<std::size_t>(n, ids.size()));
    return ids;
  }
  return kov::falha(tokenError("C_GetSlotList: slot count keeps changing", std::nullopt, o));
}

}  // namespace certstore::pkcs11
