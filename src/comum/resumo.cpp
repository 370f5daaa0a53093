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

// Fetched once for the process: a digest named by EVP_sha256() is looked up in the
// provider tables again at every call. Never freed; threads may digest until the end.
const EVP_MD* buscado(const char* nome, const EVP_MD* reserva) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, nome, nullptr);
  return md != nullptr ? md : reserva;
}

}  // namespace

Bytes sha256(BytesVista dados) {
  static const EVP_MD* const md = buscado("SHA2-256", EVP_sha256());
  return resumo(dados, md);
}

Bytes sha1(BytesVista dados) {
  static const EVP_MD* const md = buscado("SHA1", EVP_sha1());
  return resumo(dados, md);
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
