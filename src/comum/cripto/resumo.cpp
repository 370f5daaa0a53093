#include "comum/cripto/resumo.h"

// The one-call digest functions of OpenSSL 3 go through its providers, whose first use
// sets up every algorithm table of the library, a cost paid at each start of the host;
// the plain SHA routines underneath need none of that. Deprecated in OpenSSL 3
// for new code that wants provider choice, which a fingerprint does not.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <bit>
#include <utility>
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

namespace {

// `n` blocks of 64 bytes into the state `h`.
using Blocos = void (*)(std::uint32_t h[5], const std::uint8_t* p, std::size_t n);

void blocosPortaveis(std::uint32_t h[5], const std::uint8_t* p, std::size_t n) {
  for (; n > 0; --n, p += 64) {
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
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with the processor's SHA instructions: each group of four rounds is one
// sha1rnds4, fed by sha1nexte (the next E) and the message schedule of sha1msg1, XOR and
// sha1msg2 on four words at a time.
template <int G>
[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void grupoSha(__m128i& abcd, __m128i (&e)[2],
                                                                              __m128i (&m)[4]) {
  constexpr int a = G % 2, b = 1 - G % 2;
  if constexpr (G == 0) {
    e[a] = _mm_add_epi32(e[a], m[0]);
  } else {
    e[a] = _mm_sha1nexte_epu32(e[a], m[G % 4]);
  }
  e[b] = abcd;
  if constexpr (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
  abcd = _mm_sha1rnds4_epu32(abcd, e[a], G / 5);
  if constexpr (G >= 1 && G <= 16) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
  if constexpr (G >= 2 && G <= 17) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
}

template <int... G>
[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void gruposSha(__m128i& abcd, __m128i (&e)[2],
                                                                               __m128i (&m)[4],
                                                                               std::integer_sequence<int, G...>) {
  (grupoSha<G>(abcd, e, m), ...);
}

[[gnu::target("sha,sse4.1,ssse3")]] void blocosSha(std::uint32_t h[5], const std::uint8_t* p, std::size_t n) {
  const __m128i ordem = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; n > 0; --n, p += 64) {
    const __m128i abcdAntes = abcd, eAntes = e0;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), ordem);
    }
    __m128i e[2] = {e0, _mm_setzero_si128()};
    gruposSha(abcd, e, m, std::make_integer_sequence<int, 20>{});
    e0 = _mm_sha1nexte_epu32(e[0], eAntes);
    abcd = _mm_add_epi32(abcd, abcdAntes);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1b));
  h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

bool temInstrucoesSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}
#endif

Bytes sha1Com(Blocos blocos, BytesVista dados) {
  std::uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const std::size_t n = dados.size();
  blocos(h, dados.data(), n / 64);
  // The rest, 0x80, zeros, and the length in bits (big-endian) in one or two blocks.
  std::uint8_t fim[128] = {};
  const std::size_t resto = n % 64;
  if (resto > 0) std::memcpy(fim, dados.data() + n - resto, resto);
  fim[resto] = 0x80;
  const std::size_t total = resto + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
  for (int i = 0; i < 8; ++i) fim[total - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  blocos(h, fim, total / 64);
  Bytes r(20);
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) r[static_cast<std::size_t>(4 * i + j)] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  }
  return r;
}

}  // namespace

Bytes sha1(BytesVista dados) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const Blocos blocos = temInstrucoesSha() ? blocosSha : blocosPortaveis;
#else
  static const Blocos blocos = blocosPortaveis;
#endif
  return sha1Com(blocos, dados);
}

Bytes sha1Portavel(BytesVista dados) { return sha1Com(blocosPortaveis, dados); }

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
