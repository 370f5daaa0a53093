#include "comum/resumo.h"

#include <openssl/evp.h>

namespace kov {
namespace {

Bytes resumo(BytesVista dados, const EVP_MD* md) {
  unsigned char r[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(dados.data(), dados.size(), r, &n, md, nullptr) != 1) return {};
  return Bytes(r, r + n);
}

}  // namespace

Bytes sha256(BytesVista dados) { return resumo(dados, EVP_sha256()); }

Bytes sha1(BytesVista dados) { return resumo(dados, EVP_sha1()); }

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
