// Modular exponentiation for signature checks, against OpenSSL's on the sizes and
// exponents RSA keys have and on the edges of the arithmetic.
#include "comum/cripto/potencia_modular.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

namespace kov {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Big-endian bytes left-padded to exactly tamanho, the fixed width at which potenciaModular's
// result is compared.
Bytes octetos(const BIGNUM* b, std::size_t tamanho) {
  Bytes r(tamanho);
  BN_bn2binpad(b, r.data(), static_cast<int>(tamanho));
  return r;
}

// Minimal big-endian bytes with no leading zeros. Zero has BN_num_bytes of 0 and so gives an empty
// vector.
Bytes semZeros(const BIGNUM* b) {
  Bytes r(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, r.data());
  return r;
}

// Every modulus is random with its top bit set and odd. A 1025-bit modulus gives k = 129, so the
// base and OpenSSL's result are both padded to 129 bytes.
TEST(PotenciaModular, IgualAoOpenssl) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  struct Caso {
    int bitsModulo;
    int bitsExpoente;  // 0: 65537
  };
  const Caso casos[] = {{64, 0}, {65, 3}, {127, 0}, {1024, 0}, {1025, 0}, {2048, 0}, {2048, 2},
                        {2048, 2048}, {3072, 0}, {4096, 0}, {4096, 17}, {8192, 0}};
  for (const Caso& c : casos) {
    for (int rodada = 0; rodada < 4; ++rodada) {
      BnPtr n(BN_new(), BN_free), e(BN_new(), BN_free), b(BN_new(), BN_free), r(BN_new(), BN_free);
      // The modulus must be odd because potenciaModular refuses even moduli (see the next test).
      ASSERT_EQ(BN_rand(n.get(), c.bitsModulo, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
      if (c.bitsExpoente == 0) {
        BN_set_word(e.get(), 65537);
      } else {
        ASSERT_EQ(BN_rand(e.get(), c.bitsExpoente, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), 1);
      }
      // A random base, then the edges: 0, 1, n - 1.
      ASSERT_EQ(BN_rand_range(b.get(), n.get()), 1);
      // Round 0 keeps the random base; rounds 1 to 3 replace it with 0, 1 and n - 1.
      if (rodada == 1) BN_zero(b.get());
      if (rodada == 2) BN_one(b.get());
      if (rodada == 3) BN_sub(b.get(), n.get(), BN_value_one());
      ASSERT_EQ(BN_mod_exp(r.get(), b.get(), e.get(), n.get(), ctx.get()), 1);
      const std::size_t k = static_cast<std::size_t>(BN_num_bytes(n.get()));
      // Only the base is padded; the exponent and modulus go in minimal, so the result width must
      // come from the modulus itself.
      const auto nosso = potenciaModular(octetos(b.get(), k), semZeros(e.get()), semZeros(n.get()));
      ASSERT_TRUE(nosso) << c.bitsModulo << " bits";
      EXPECT_EQ(*nosso, octetos(r.get(), k)) << c.bitsModulo << " bits, expoente de " << c.bitsExpoente
                                             << " bits, rodada " << rodada;
    }
  }
}

// The base is compared by value, not by length: the two-byte base equals the three-byte modulus
// and is refused.
TEST(PotenciaModular, RecusaOQueNaoEConta) {
  const Bytes n = {0x00, 0xc3, 0x51};  // 50001, with a leading zero octet
  EXPECT_FALSE(potenciaModular(Bytes{0xc3, 0x51}, Bytes{3}, n)) << "base equal to the modulus";
  EXPECT_FALSE(potenciaModular(Bytes{0x01, 0x00, 0x00}, Bytes{3}, n)) << "base above it";
  EXPECT_FALSE(potenciaModular(Bytes{2}, Bytes{3}, Bytes{0xc3, 0x50})) << "even modulus";
  EXPECT_FALSE(potenciaModular(Bytes{2}, Bytes{3}, Bytes{})) << "no modulus";
  // An empty exponent means 7^0 = 1. The output has two bytes, the modulus's width once its
  // leading zero octet is dropped.
  EXPECT_EQ(potenciaModular(Bytes{7}, Bytes{}, n), (Bytes{0x00, 0x01})) << "exponent zero";
  // Leading zeros in the exponent are ignored: 7^2 = 49 < 50001.
  EXPECT_EQ(potenciaModular(Bytes{7}, Bytes{0, 0, 2}, n), (Bytes{0x00, 49})) << "exponent with leading zeros";
  // Modulo 1 every value reduces to 0, written in one byte.
  EXPECT_EQ(potenciaModular(Bytes{0}, Bytes{5}, Bytes{1}), (Bytes{0})) << "modulo one";
}

}  // namespace
}  // namespace kov
