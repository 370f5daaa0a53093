#include "comum/cripto/resumo.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

namespace kov {
namespace {

Bytes deOpenssl(const EVP_MD* md, const Bytes& dados) {
  Bytes r(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  if (EVP_Digest(dados.data(), dados.size(), r.data(), &n, md, nullptr) != 1) return {};
  r.resize(n);
  return r;
}

// Every length around the block and padding boundaries, and a long input, against OpenSSL;
// SHA-1 with and without the processor's SHA instructions.
TEST(Resumo, Sha1ESha256ComoOsDoOpenssl) {
  EXPECT_EQ(hex(sha1(vista("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Bytes dados;
  for (std::size_t n = 0; n <= 200; ++n) {
    EXPECT_EQ(sha1(dados), deOpenssl(EVP_sha1(), dados)) << n << " bytes";
    EXPECT_EQ(sha1Portavel(dados), deOpenssl(EVP_sha1(), dados)) << n << " bytes";
    EXPECT_EQ(sha256(dados), deOpenssl(EVP_sha256(), dados)) << n << " bytes";
    dados.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
  const Bytes grande(1 << 20, 0xa5);
  EXPECT_EQ(sha1(grande), deOpenssl(EVP_sha1(), grande));
  EXPECT_EQ(sha1Portavel(grande), deOpenssl(EVP_sha1(), grande));
}

}  // namespace
}  // namespace kov
