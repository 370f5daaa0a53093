#include "comum/resumo.h"

// The one-call digest functions of OpenSSL 3 go through its providers, whose first use
// sets up every algorithm table of the library (several milliseconds at each start of
// the host); the plain SHA routines underneath need none of that. Deprecated in OpenSSL 3
// for new code that wants provider choice, which a fingerprint does not.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace kov {

Bytes sha256(BytesVista dados) {
  Bytes r(SHA256_DIGEST_LENGTH);
  SHA256_CTX c;
  if (SHA256_Init(&c) != 1 || SHA256_Update(&c, dados.data(), dados.size()) != 1 || SHA256_Final(r.data(), &c) != 1) {
    return {};
  }
  return r;
}

Bytes sha1(BytesVista dados) {
  Bytes r(SHA_DIGEST_LENGTH);
  SHA_CTX c;
  if (SHA1_Init(&c) != 1 || SHA1_Update(&c, dados.data(), dados.size()) != 1 || SHA1_Final(r.data(), &c) != 1) {
    return {};
  }
  return r;
}

std::string hex(BytesVista b, bool maiusculas) {
  const char* dig = maiusculas ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    s.push_back(dig[c >> 4]);
    s.push_back(dig[c & 15]);
  }
  return s;
}

}  // namespace kov
