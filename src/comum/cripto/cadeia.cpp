#include "comum/cripto/cadeia.h"

#include <algorithm>

namespace kov {

namespace {

// Longer chains than this are left to the verifier (it allows a hundred links).
constexpr std::size_t kMaisElos = 10;

}  // namespace

std::optional<std::vector<CertX509>> cadeiaSimples(const CertX509& folha, const std::vector<CertX509>& candidatos,
                                                   const std::function<bool(const CertificadoX509&)>& podeSerAncora) {
  using Emissao = CertificadoX509::Emissao;
  if (!folha) return std::nullopt;
  std::vector<CertX509> cadeia{folha};
  for (;;) {
    const CertX509& topo = cadeia.back();
    // With trusted issuers searched first, the verifier asks the anchor folder for the
    // issuer of every link (of a self-signed one too: a trusted copy would replace it).
    if (podeSerAncora(*topo)) return std::nullopt;
    const std::optional<bool> proprio = topo->Autoassinado();
    if (!proprio) return std::nullopt;
    if (*proprio) {
      if (cadeia.size() == 1) return std::nullopt;
      return cadeia;  // an untrusted root ends the chain where it stands
    }
    const CertX509* emissor = nullptr;
    for (const CertX509& c : candidatos) {
      if (!topo->EmissorTemNomeDe(*c)) continue;
      if (emissor != nullptr) return std::nullopt;  // the verifier picks by more than this sees
      emissor = &c;
    }
    if (emissor == nullptr) return cadeia;  // no issuer anywhere: the chain ends here
    switch (topo->EmitidoPor(**emissor)) {
      case Emissao::Sim:
        break;
      case Emissao::Nao:
      case Emissao::Incerta:
        return std::nullopt;
    }
    if (std::find(cadeia.begin(), cadeia.end(), *emissor) != cadeia.end()) return std::nullopt;
    cadeia.push_back(*emissor);
    if (cadeia.size() > kMaisElos) return std::nullopt;
  }
}

}  // namespace kov
