#include "certstore/apple/mac_store.h"

#include <openssl/evp.h>

#include <array>
#include <set>

#include "certstore/apple/erro_mac.h"
#include "certstore/apple/cf_bridge.h"
#include "comum/cripto/resumo.h"

namespace certstore {

// ---------------------------------------------------------------- identity

std::shared_ptr<MacIdentity> MacIdentity::NewMacIdentity(SecIdentityRef ref) {
  std::shared_ptr<MacIdentity> id(new MacIdentity());
  id->ref_ = CFRef<SecIdentityRef>::Retain(ref);
  return id;
}

MacIdentity::~MacIdentity() { Close(); }

Result<SecCertificateRef> MacIdentity::getCertRef() {
  if (cref_) return cref_.get();
  CFRef<SecCertificateRef> c;
  if (OSStatus st = SecIdentityCopyCertificate(ref_.get(), c.Out()); st != errSecSuccess) {
    return kov::falha(newOsStatus(st));
  }
  cref_ = std::move(c);
  return cref_.get();
}

Result<SecKeyRef> MacIdentity::getKeyRef() {
  if (kref_) return kref_.get();
  CFRef<SecKeyRef> k;
  if (OSStatus st = SecIdentityCopyPrivateKey(ref_.get(), k.Out()); st != errSecSuccess) {
    return kov::falha(newOsStatus(st));
  }
  kref_ = std::move(k);
  return kref_.get();
}

Result<CertX509> exportCertRef(SecCertificateRef c) {
  auto d = CFRef<CFDataRef>::Adopt(SecCertificateCopyData(c));
  if (!d) return kov::falha("error getting certificate from identity");
  Bytes der = cfDataToBytes(d.get());
  return kov::CertificadoX509::Analisar(der);
}

Result<CertX509> MacIdentity::Certificate() {
  auto c = getCertRef();
  if (!c) return kov::falha(c.error());
  auto crt = exportCertRef(*c);
  if (!crt) return crt;
  crt_ = *crt;
  return crt;
}

Result<std::vector<CertX509>> MacIdentity::CertificateChain() {
  if (chain_) return *chain_;
  auto c = getCertRef();
  if (!c) return kov::falha(c.error());

  // Declared in this order so that the trust goes before the policy.
  auto policy = CFRef<SecPolicyRef>::Adopt(SecPolicyCreateBasicX509());
  CFRef<SecTrustRef> trust;
  if (OSStatus st = SecTrustCreateWithCertificates(*c, policy.get(), trust.Out()); st != errSecSuccess) {
    return kov::falha(newOsStatus(st));
  }
  {
    // Evaluation only makes the trust object assemble the chain; an untrusted or
    // expired chain is handed out like a trusted one.
    CFRef<CFErrorRef> verdict;
    (void)SecTrustEvaluateWithError(trust.get(), verdict.Out());
  }
  const CFIndex n = SecTrustGetCertificateCount(trust.get());
  std::vector<CertX509> list;
  list.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (CFIndex i = 0; i < n; ++i) {
    // Deprecated since macOS 12, but its replacement does not exist on the older systems
    // this program supports, and walking the chain by index is the behaviour we want.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SecCertificateRef link = SecTrustGetCertificateAtIndex(trust.get(), i);  // borrowed
#pragma GCC diagnostic pop
    if (!link) return kov::falha("nil certificate in chain");
    auto crt = exportCertRef(link);
    if (!crt) return kov::falha(crt.error());
    list.push_back(std::move(*crt));
  }
  chain_ = list;
  return list;
}

void MacIdentity::Close() {
  ref_.reset();
  kref_.reset();
  cref_.reset();
}

Result<void> MacIdentity::Delete() { return kov::falha("Delete is not supported"); }

// Errors out of signing carry the platform's domain and code with their classification
// (kov::ErroMac), so that the user learns what went wrong on any store above this one.

Result<certstore::Signer*> MacIdentity::Signer() {
  auto c = Certificate();
  if (!c) return kov::falha(kov::comCodigoMac(c.error()));
  return static_cast<certstore::Signer*>(this);
}

PublicKey MacIdentity::Public() {
  // The certificate behind the key is replaced by the next Certificate call (every Sign
  // makes one), so the caller gets a reference of its own.
  auto c = Certificate();
  if (!c) return nullptr;
  return ownPublicKey(*c);
}

Result<SecKeyAlgorithm> MacIdentity::getAlgo(Hash h) {
  auto c = Certificate();
  if (!c) return kov::falha(c.error());
  const kov::TipoChave keyType = *c ? (*c)->TipoDaChave() : kov::TipoChave::Nenhuma;
  const bool rsa = keyType == kov::TipoChave::RSA;
  if (!rsa && keyType != kov::TipoChave::EC) return kov::falha("unsupported key type");
  switch (h) {
    case Hash::SHA1:
      return rsa ? kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1 : kSecKeyAlgorithmECDSASignatureDigestX962SHA1;
    case Hash::SHA256:
      return rsa ? kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256 : kSecKeyAlgorithmECDSASignatureDigestX962SHA256;
    case Hash::SHA384:
      return rsa ? kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384 : kSecKeyAlgorithmECDSASignatureDigestX962SHA384;
    case Hash::SHA512:
      return rsa ? kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512 : kSecKeyAlgorithmECDSASignatureDigestX962SHA512;
    default:
      return kov::falha("unsupported hash algorithm");
  }
}

Result<Bytes> MacIdentity::Sign(RandomSource& /*random*/, BytesVista digest, const SignerOpts& opts) {
  const int size = DigestSize(opts.hash);
  if (size < 0) return kov::falha("crypto: Size of unknown hash function");
  // Checked before anything of the platform is touched.
  if (digest.size() != static_cast<std::size_t>(size)) return kov::falha("bad digest for hash");

  auto key = getKeyRef();
  if (!key) return kov::falha(kov::comCodigoMac(key.error()));
  auto data = bytesToCFData(digest);
  if (!data) return kov::falha(data.error());
  auto algorithm = getAlgo(opts.hash);
  if (!algorithm) return kov::falha(kov::comCodigoMac(algorithm.error()));

  // May block while the platform asks for a keychain password or a token PIN.
  CFRef<CFErrorRef> err;
  auto signature = CFRef<CFDataRef>::Adopt(SecKeyCreateSignature(*key, *algorithm, data->get(), err.Out()));
  if (err) return kov::falha(kov::comCodigoMac(cfErrorError(err.get())));
  if (!signature) return kov::falha("nil signature from SecKeyCreateSignature");
  return cfDataToBytes(signature.get());
}

std::string MacIdentity::ProviderName() { return token ? kTokenProvider : kKeychainProvider; }

// ---------------------------------------------------------------- store

Result<std::vector<std::shared_ptr<MacIdentity>>> MacStore::identities(bool token) {
  std::map<CFTypeRef, CFTypeRef> lookup{
      {kSecClass, kSecClassIdentity},
      {kSecReturnRef, kCFBooleanTrue},
      {kSecMatchLimit, kSecMatchLimitAll},
  };
  if (token) lookup[kSecAttrAccessGroup] = kSecAttrAccessGroupToken;
  auto query = mapToCFDictionary(lookup);
  if (!query) return kov::falha("error creating CFDictionary");

  // Declared after the query so that the result array is released first.
  CFRef<CFTypeRef> result;
  const OSStatus st = SecItemCopyMatching(query.get(), result.Out());
  if (st == errSecItemNotFound) return std::vector<std::shared_ptr<MacIdentity>>{};
  if (st != errSecSuccess) return kov::falha(newOsStatus(st));

  auto array = static_cast<CFArrayRef>(result.get());
  const CFIndex n = array ? CFArrayGetCount(array) : 0;
  std::vector<std::shared_ptr<MacIdentity>> ids;
  if (n <= 0) return ids;
  std::vector<const void*> values(static_cast<std::size_t>(n));
  CFArrayGetValues(array, CFRangeMake(0, n), values.data());  // borrowed
  ids.reserve(values.size());
  for (const void* v : values) {
    auto id = MacIdentity::NewMacIdentity(static_cast<SecIdentityRef>(const_cast<void*>(v)));
    id->token = token;
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<std::vector<std::shared_ptr<Identity>>> MacStore::Identities() {
  Erro remembered;
  std::vector<std::shared_ptr<Identity>> result;
  std::set<Bytes> seen;

  for (bool token : {false, true}) {
    auto step = identities(token);
    if (!step) {
      // Only a keychain failure is worth reporting; token searches fail for many
      // harmless reasons (no reader, no token inserted).
      if (!token && !remembered) remembered = step.error();
      continue;
    }
    for (auto& id : *step) {
      auto crt = id->Certificate();
      if (!crt || !*crt) {
        id->Close();
        continue;
      }
      const Bytes h = kov::sha256((*crt)->Raw());
      if (h.empty() || !seen.insert(h).second) {
        id->Close();
        continue;
      }
      result.push_back(std::move(id));
    }
  }
  if (result.empty() && remembered) return kov::falha(remembered);
  return result;
}

Result<void> MacStore::Import(BytesVista, const std::string&) { return kov::falha("Import is not supported"); }

}  // namespace certstore
