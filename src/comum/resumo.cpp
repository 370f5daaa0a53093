#include "comum/resumo.h"

// The one-call digest functions of OpenSSL 3 go through its providers, whose first use
// sets up every algorithm table of the library (several milliseconds at each start of
// the host); the plain SHA routines underneath need none of that. Deprecated in OpenSSL 3
// for new code that wants provider choice, which a fingerprint does not.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <bit>
#include <cstdint>
#include <cstring>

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

// SHA-1 (FIPS 180-4) written out: fingerprints are taken of every certificate a listing
// reads, and a listing must not have to load libcrypto for them.
Bytes sha1(BytesVista dados) {
  std::uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  auto bloco = [&h](const std::uint8_t* p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 | std::uint32_t{p[4 * i + 2]} << 8 |
             std::uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    auto passo = [&](std::uint32_t f, std::uint32_t k, std::uint32_t wi) {
      const std::uint32_t t = std::rotl(a, 5) + f + e + k + wi;
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = t;
    };
    for (int i = 0; i < 20; ++i) passo((b & c) | (~b & d), 0x5a827999, w[i]);
    for (int i = 20; i < 40; ++i) passo(b ^ c ^ d, 0x6ed9eba1, w[i]);
    for (int i = 40; i < 60; ++i) passo((b & c) | (b & d) | (c & d), 0x8f1bbcdc, w[i]);
    for (int i = 60; i < 80; ++i) passo(b ^ c ^ d, 0xca62c1d6, w[i]);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  };
  const std::size_t n = dados.size();
  std::size_t feito = 0;
  for (; n - feito >= 64; feito += 64) bloco(dados.data() + feito);
  // The rest, 0x80, zeros, and the length in bits (big-endian) in one or two blocks.
  std::uint8_t fim[128] = {};
  const std::size_t resto = n - feito;
  if (resto > 0) std::memcpy(fim, dados.data() + feito, resto);
  fim[resto] = 0x80;
  const std::size_t total = resto + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
  for (int i = 0; i < 8; ++i) fim[total - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  bloco(fim);
  if (total == 128) bloco(fim + 64);
  Bytes r(20);
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) r[static_cast<std::size_t>(4 * i + j)] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  }
  return r;
}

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
