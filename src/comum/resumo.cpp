#include "comum/resumo.h"

// The one-call digest functions of OpenSSL 3 go through its providers, whose first use
// sets up every algorithm table of the library (several milliseconds at each start of
// the host); the plain SHA routines underneath need none of that. Deprecated in OpenSSL 3
// for new code that wants provider choice, which a fingerprint does not.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace kov {
namespace {

// `dados` through one algorithm's plain routines; empty if they fail.
template <class Contexto, int (*Iniciar)(Contexto*), int (*Somar)(Contexto*, const void*, std::size_t),
          int (*Fechar)(unsigned char*, Contexto*)>
Bytes resumir(BytesVista dados, std::size_t tamanho) {
  Bytes r(tamanho);
  Contexto c;
  if (Iniciar(&c) != 1 || Somar(&c, dados.data(), dados.size()) != 1 || Fechar(r.data(), &c) != 1) return {};
  return r;
}

constexpr unsigned char kPrefixoSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

Bytes sha256(BytesVista dados) {
  return resumir<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>(dados, SHA256_DIGEST_LENGTH);
}

Bytes sha1(BytesVista dados) { return resumir<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>(dados, SHA_DIGEST_LENGTH); }

BytesVista prefixoDigestInfoSha256() { return BytesVista(kPrefixoSha256, sizeof kPrefixoSha256); }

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
