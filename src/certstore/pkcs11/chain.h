#pragma once
/// A certificate's chain as OpenSSL's verifier builds it, worked out without OpenSSL where
/// the answer is certain.
#include <functional>
#include <optional>
#include <vector>

#include "comum/cripto/certificado_x509.h"

namespace certstore::pkcs11 {

/// The chain OpenSSL's verifier builds for `leaf` (first) from `candidates`, the untrusted
/// certificates beside it, and a hashed folder of trust anchors, without setting up
/// OpenSSL's providers (several milliseconds at every start of the host). nullopt wherever
/// the verifier could choose otherwise than this reading sees: the folder may hold a
/// certificate named as the issuer of the one it is given (`mayBeAnchor`), two candidates share a name, a
/// certificate OpenSSL would read differently (see kov::CertificadoX509::emitidoPor), a
/// self-signed leaf. Then only the verifier can tell.
std::optional<std::vector<kov::CertX509>> plainChain(const kov::CertX509& leaf,
                                                     const std::vector<kov::CertX509>& candidates,
                                                     const std::function<bool(const kov::CertificadoX509&)>& mayBeAnchor);

}  // namespace certstore::pkcs11
