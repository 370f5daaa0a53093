// The store's side of a module out of the process: the input is everything the child
// answers (each reply a 2-byte length and its bytes; the input running out is the child
// going away), fed to the function list the store calls and, through it, to the store's
// own listing, survey and signing of a module's tokens.
//
// Whatever the child says, nothing is written past a buffer the store gave (ASan), a
// count never exceeds what was asked for, and once a reply is malformed the child is
// given up and every later call fails at once.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "certstore/pkcs11/child_module.h"
#include "certstore/pkcs11/module.h"
#include "certstore/pkcs11/scan.h"
#include "certstore/pkcs11/survey.h"

namespace {

using namespace certstore::pkcs11;

void exigir(bool condicao) {
  if (!condicao) std::abort();
}

class FuzzLink final : public ChildLink {
 public:
  FuzzLink(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::optional<std::vector<std::uint8_t>> exchange(const std::vector<std::uint8_t>&) override {
    if (n_ < 2) return std::nullopt;
    std::size_t len = d_[0] | (std::size_t{d_[1]} << 8);
    d_ += 2;
    n_ -= 2;
    len = std::min(len, n_);
    std::vector<std::uint8_t> r(d_, d_ + len);
    d_ += len;
    n_ -= len;
    return r;
  }
  std::string ending() override { return "fim da entrada"; }
  void kill() override {}

 private:
  const std::uint8_t* d_;
  std::size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  auto filho = ChildModule::Over(std::make_unique<FuzzLink>(dados, tamanho));
  exigir(filho.has_value());
  CK_FUNCTION_LIST* f = (*filho)->functions();

  // The calls one by one, with the counts and buffers the store uses.
  CK_SLOT_ID slots[4];
  CK_ULONG n = 4;
  if (f->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK) exigir(n <= 4);
  CK_OBJECT_HANDLE hs[8];
  CK_ULONG achados = 0;
  if (f->C_FindObjects(1, hs, 8, &achados) == CKR_OK) exigir(achados <= 8);
  unsigned char valor[16];
  CK_ATTRIBUTE t[2] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, valor, sizeof valor}};
  if (f->C_GetAttributeValue(1, 2, t, 2) == CKR_OK) exigir(t[1].ulValueLen <= sizeof valor || t[1].ulValueLen == CK_UNAVAILABLE_INFORMATION);
  unsigned char assinatura[32];
  CK_ULONG tamAssinatura = sizeof assinatura;
  unsigned char digest[19] = {};
  if (f->C_Sign(1, digest, sizeof digest, assinatura, &tamAssinatura) == CKR_OK) exigir(tamAssinatura <= sizeof assinatura);

  // Then the store's own reading of a module: the survey, the listing, and a signature
  // with every identity found.
  auto modulo = std::make_shared<Module>(*filho, "fuzz", "fuzz", false);
  (void)reportOf(*modulo, false);
  ScanContext ctx;
  ctx.cache = std::make_shared<ParseCache>();
  ctx.anchors = std::make_shared<TrustAnchors>();
  std::vector<Copy> copias;
  scanModule(ctx, modulo, copias);
  for (const auto& c : copias) {
    auto s = c.identity->Signer();
    if (s) (void)(*s)->Sign(certstore::SystemRandom(), kov::Bytes(32, 0x5a), certstore::SignerOpts{certstore::Hash::SHA256});
  }
  if ((*filho)->failed()) {
    CK_INFO info;
    exigir(f->C_GetInfo(&info) == CKR_DEVICE_ERROR);  // a child given up is never asked again
  }
  return 0;
}
