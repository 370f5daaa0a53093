/*
 * Converts between Core Foundation objects and plain C++ values, and turns platform failures into
 * the error values the keychain code reports. Data and strings are copied out of borrowed objects,
 * created objects are adopted into CFRef owners, and a CFError's domain, code and description
 * become a CfError that MacError later reads back.
 */
#include "certstore/apple/cf_bridge.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace certstore {

Bytes cfDataToBytes(CFDataRef d) {
  // Our data objects (certificates, digests, signatures) are far below 2 GiB; a length
  // outside the 32-bit range is treated as no data rather than truncated.
  const CFIndex n = CFDataGetLength(d);
  // An empty data object also gives an empty result, the same as an oversized one.
  if (n <= 0 || n > INT32_MAX) return {};
  const UInt8* p = CFDataGetBytePtr(d);
  if (!p) return {};
  return Bytes(p, p + n);
}

Result<CFRef<CFDataRef>> bytesToCFData(BytesVista b) {
  auto d = CFRef<CFDataRef>::Adopt(
      CFDataCreate(kCFAllocatorDefault, b.empty() ? nullptr : b.data(), static_cast<CFIndex>(b.size())));
  if (!d) return kov::falha("error creatin cfdata");
  return d;
}

std::string cfStringToUTF8(CFStringRef s) {
  if (!s) return {};
  // Fast path: the platform returns a pointer only when it already holds the text as contiguous
  // UTF-8; otherwise this is null and the string is converted into a buffer below.
  if (const char* direto = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) return std::string(direto);

  const CFIndex n = CFStringGetLength(s);
  const CFIndex max = CFStringGetMaximumSizeForEncoding(n, kCFStringEncodingUTF8);
  if (max < 0 || max == std::numeric_limits<CFIndex>::max()) return {};  // "too long" from the platform
  const CFIndex tamanho = max + 1;              // room for the terminating zero
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::malloc(static_cast<std::size_t>(tamanho))),
                                                  &std::free);
  if (!buf) return {};
  if (!CFStringGetCString(s, buf.get(), tamanho, kCFStringEncodingUTF8)) return {};
  // The platform terminated it within `tamanho`; strnlen keeps us inside the buffer anyway.
  return std::string(buf.get(), strnlen(buf.get(), static_cast<std::size_t>(tamanho)));
}

CFRef<CFDictionaryRef> mapToCFDictionary(const std::map<CFTypeRef, CFTypeRef>& m) {
  std::vector<const void*> keys;
  std::vector<const void*> values;
  keys.reserve(m.size());
  values.reserve(m.size());
  for (const auto& [k, v] : m) {
    keys.push_back(k);
    values.push_back(v);
  }
  // Null callbacks mean keys and values are neither retained nor released, and keys are compared
  // by pointer identity.
  return CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(),
                                                           static_cast<CFIndex>(m.size()), nullptr, nullptr));
}

Erro cfErrorError(CFErrorRef e) {
  if (!e) return nullptr;
  const std::int64_t code = CFErrorGetCode(e);
  std::string domain = cfStringToUTF8(CFErrorGetDomain(e));  // borrowed
  std::string desc;
  // The description is a copy owned by the caller, so it is adopted and released when the if
  // statement ends.
  if (auto d = CFRef<CFStringRef>::Adopt(CFErrorCopyDescription(e))) desc = cfStringToUTF8(d.get());
  return std::make_shared<CfError>(std::move(domain), code, std::move(desc));
}

std::string OsStatus::Error() const { return "OSStatus " + std::to_string(status); }

std::string CfError::Error() const {
  std::string t = "CFError " + domain + " " + std::to_string(code);
  if (!desc.empty()) t += " (" + desc + ")";
  return t;
}

Erro newOsStatus(std::int32_t status) { return std::make_shared<OsStatus>(status); }

MacErrorInfo MacError(const Erro& err) {
  // Checked before OsStatus, so a CfError wins when both are in the chain.
  if (const auto* c = kov::buscar<CfError>(err)) return {c->domain, c->code, true};
  // The other domain names route this status to the keychain table in classificarErroMac.
  if (const auto* s = kov::buscar<OsStatus>(err)) return {"NSOSStatusErrorDomain", static_cast<std::int64_t>(s->status), true};
  return {};
}

}  // namespace certstore
