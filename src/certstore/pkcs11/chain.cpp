#include "certstore/pkcs11/chain.h"

#include <algorithm>

namespace certstore::pkcs11 {

namespace {

// Longer chains than this are left to the verifier (it allows a hundred links).
constexpr std::size_t kMostLinks = 10;

}  // namespace

std::optional<std::vector<kov::CertX509>> plainChain(const kov::CertX509& leaf,
                                                     const std::vector<kov::CertX509>& candidates,
                                                     const std::function<bool(const kov::CertificadoX509&)>& mayBeAnchor) {
  using Emissao = kov::CertificadoX509::Emissao;
  if (!leaf) return std::nullopt;
  std::vector<kov::CertX509> chain{leaf};
  for (;;) {
    const kov::CertX509& top = chain.back();
    // With trusted issuers searched first, the verifier asks the anchor folder for the
    // issuer of every link (of a self-signed one too: a trusted copy would replace it).
    if (mayBeAnchor(*top)) return std::nullopt;
    const std::optional<bool> self = top->autoassinado();
    if (!self) return std::nullopt;
    if (*self) {
      if (chain.size() == 1) return std::nullopt;
      return chain;  // an untrusted root ends the chain where it stands
    }
    const kov::CertX509* issuer = nullptr;
    for (const kov::CertX509& c : candidates) {
      if (!top->emissorTemNomeDe(*c)) continue;
      if (issuer != nullptr) return std::nullopt;  // the verifier picks by more than this sees
      issuer = &c;
    }
    if (issuer == nullptr) return chain;  // no issuer anywhere: the chain ends here
    switch (top->emitidoPor(**issuer)) {
      case Emissao::Sim:
        break;
      case Emissao::Nao:
      case Emissao::Incerta:
        return std::nullopt;
    }
    if (std::find(chain.begin(), chain.end(), *issuer) != chain.end()) return std::nullopt;
    chain.push_back(*issuer);
    if (chain.size() > kMostLinks) return std::nullopt;
  }
}

}  // namespace certstore::pkcs11
