#pragma once
/// Conversions between Core Foundation objects and plain values, and the two error
/// kinds in which the keychain code reports platform failures.
#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <map>
#include <string>

#include "certstore/apple/cf_ref.h"
#include "certstore/certstore.h"

namespace certstore {

/// Copy of the bytes of `d` (borrowed, not NULL).
Bytes cfDataToBytes(CFDataRef d);
/// A new data object holding a copy of `b`; "error creatin cfdata" when the platform fails.
Result<CFRef<CFDataRef>> bytesToCFData(BytesVista b);
/// UTF-8 text of `s` (borrowed, may be NULL), cut at the first zero byte; empty on failure.
std::string cfStringToUTF8(CFStringRef s);
/// A dictionary of the given entries, which it does not retain (they must outlive it);
/// empty when the platform fails.
CFRef<CFDictionaryRef> mapToCFDictionary(const std::map<CFTypeRef, CFTypeRef>& m);
/// The content of `e` (borrowed) as a CfError; no error for NULL.
Erro cfErrorError(CFErrorRef e);

/// A non-zero status from the Security framework.
class OsStatus final : public kov::NoErro {
 public:
  explicit OsStatus(std::int32_t s) : status(s) {}
  /// "OSStatus <status>".
  std::string Error() const override;
  const std::int32_t status;
};

/// The content of a platform error object, as plain values.
class CfError final : public kov::NoErro {
 public:
  CfError(std::string d, std::int64_t c, std::string ds) : domain(std::move(d)), code(c), desc(std::move(ds)) {}
  /// "CFError <domain> <code> (<desc>)", or without the parenthesis when desc is empty.
  std::string Error() const override;
  const std::string domain;
  const std::int64_t code;
  const std::string desc;
};

/// Error value for a non-zero status.
Erro newOsStatus(std::int32_t status);

/// What MacError finds in an error chain.
struct MacErrorInfo {
  std::string domain;
  std::int64_t code = 0;
  bool found = false;
};
/// Domain and code of the platform error inside `err`: a CfError anywhere in the chain
/// wins over an OsStatus anywhere in it (which reads as "NSOSStatusErrorDomain").
MacErrorInfo MacError(const Erro& err);

}  // namespace certstore
