#pragma once
/// A certificate's chain as OpenSSL's verifier builds it, worked out without OpenSSL where
/// the answer is certain.
#include <functional>
#include <optional>
#include <vector>

#include "comum/cripto/certificado_x509.h"

namespace kov {

/// The chain OpenSSL's verifier builds for `folha` (first) from `candidatos`, the
/// untrusted certificates beside it, and a hashed folder of trust anchors, without
/// setting up OpenSSL's providers, a cost every start of the host would pay. nullopt
/// wherever the verifier could choose otherwise than this reading sees: the folder may
/// hold a certificate named as the issuer of the one it is given (`podeSerAncora`), two
/// candidates share a name, a certificate OpenSSL would read differently (see
/// CertificadoX509::EmitidoPor), a self-signed leaf. Then only the verifier can tell.
std::optional<std::vector<CertX509>> cadeiaSimples(const CertX509& folha, const std::vector<CertX509>& candidatos,
                                                   const std::function<bool(const CertificadoX509&)>& podeSerAncora);

}  // namespace kov
