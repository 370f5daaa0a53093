#include "certstore/certstore.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

namespace certstore {

void FreePublicKey::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

PublicKey ownPublicKey(const CertX509& c) {
  EVP_PKEY* k = c ? c->ChavePublica() : nullptr;
  if (!k || EVP_PKEY_up_ref(k) != 1) return nullptr;
  return PublicKey(k);
}

int DigestSize(Hash h) {
  switch (h) {
    case Hash::MD4:
    case Hash::MD5:
      return 16;
    case Hash::SHA1:
    case Hash::RIPEMD160:
      return 20;
    case Hash::SHA224:
    case Hash::SHA3_224:
    case Hash::SHA512_224:
      return 28;
    case Hash::SHA256:
    case Hash::SHA3_256:
    case Hash::SHA512_256:
    case Hash::BLAKE2s_256:
    case Hash::BLAKE2b_256:
      return 32;
    case Hash::MD5SHA1:
      return 36;
    case Hash::SHA384:
    case Hash::SHA3_384:
    case Hash::BLAKE2b_384:
      return 48;
    case Hash::SHA512:
    case Hash::SHA3_512:
    case Hash::BLAKE2b_512:
      return 64;
    case Hash::Unknown:
      break;
  }
  return -1;
}

namespace {

class AleatorioSistema final : public RandomSource {
 public:
  void Read(std::uint8_t* buf, std::size_t n) override {
    // RAND_bytes takes an int count; a failure of the system source is not recoverable
    // for a caller that needs key material, so it ends the process rather than hand out
    // predictable bytes.
    while (n > 0) {
      int part = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
      if (RAND_bytes(buf, part) != 1) std::abort();
      buf += part;
      n -= static_cast<std::size_t>(part);
    }
  }
};

}  // namespace

RandomSource& SystemRandom() {
  static AleatorioSistema a;
  return a;
}

}  // namespace certstore
