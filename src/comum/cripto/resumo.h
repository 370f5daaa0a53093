#pragma once
/// Digests and their hexadecimal text.
#include <string>

#include "comum/bytes.h"

namespace kov {

/// SHA-256 of `dados` (32 bytes; empty if the library fails).
Bytes sha256(BytesVista dados);
/// SHA-1 of `dados` (20 bytes), with the processor's SHA instructions where it has them.
Bytes sha1(BytesVista dados);
/// The same without them (what runs elsewhere; the tests compare the two).
Bytes sha1Portavel(BytesVista dados);
/// DER of the DigestInfo that stands ahead of a SHA-256 digest in an RSA PKCS#1 v1.5
/// signature (RFC 8017, 9.2).
BytesVista prefixoDigestInfoSha256();

/// Two hexadecimal digits per byte, lower case unless `maiusculas`.
std::string hex(BytesVista b, bool maiusculas = false);

}  // namespace kov
