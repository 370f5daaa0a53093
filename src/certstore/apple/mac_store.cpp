#include "certstore/apple/mac_store.h"

#include <openssl/evp.h>

#include <array>
#include <set>

#include "certstore/apple/erro_mac.h"
#include "certstore/apple/ponte.h"
#include "comum/resumo.h"

namespace certstore {

// ---------------------------------------------------------------- identity

std::shared_ptr<macIdentity> macIdentity::newMacIdentity(SecIdentityRef ref) {
  std::shared_ptr<macIdentity> id(new macIdentity());
  id->ref_ = CFRef<SecIdentityRef>::reter(ref);
  return id;
}

macIdentity::~macIdentity() { Close(); }

Result<SecCertificateRef> macIdentity::getCertRef() {
  if (cref_) return cref_.get();
  CFRef<SecCertificateRef> c;
  if (OSStatus st = SecIdentityCopyCertificate(ref_.get(), c.saida()); st != errSecSuccess) {
    return kov::falha(novoOsStatus(st));
  }
  cref_ = std::move(c);
  return cref_.get();
}

Result<SecKeyRef> macIdentity::getKeyRef() {
  if (kref_) return kref_.get();
  CFRef<SecKeyRef> k;
  if (OSStatus st = SecIdentityCopyPrivateKey(ref_.get(), k.saida()); st != errSecSuccess) {
    return kov::falha(novoOsStatus(st));
  }
  kref_ = std::move(k);
  return kref_.get();
}

Result<CertX509> exportCertRef(SecCertificateRef c) {
  auto d = CFRef<CFDataRef>::adotar(SecCertificateCopyData(c));
  if (!d) return kov::falha("error getting certificate from identity");
  Bytes der = cfDataToBytes(d.get());
  return kov::CertificadoX509::analisar(der);
}

Result<CertX509> macIdentity::Certificate() {
  auto c = getCertRef();
  if (!c) return kov::falha(c.error());
  auto crt = exportCertRef(*c);
  if (!crt) return crt;
  crt_ = *crt;
  return crt;
}

Result<std::vector<CertX509>> macIdentity::CertificateChain() {
  if (chain_) return *chain_;
  auto c = getCertRef();
  if (!c) return kov::falha(c.error());

  // Declared in this order so that the trust goes before the policy.
  auto policy = CFRef<SecPolicyRef>::adotar(SecPolicyCreateBasicX509());
  CFRef<SecTrustRef> trust;
  if (OSStatus st = SecTrustCreateWithCertificates(*c, policy.get(), trust.saida()); st != errSecSuccess) {
    return kov::falha(novoOsStatus(st));
  }
  {
    // Evaluation only makes the trust object assemble the chain; an untrusted or
    // expired chain is handed out like a trusted one.
    CFRef<CFErrorRef> veredito;
    (void)SecTrustEvaluateWithError(trust.get(), veredito.saida());
  }
  const CFIndex n = SecTrustGetCertificateCount(trust.get());
  std::vector<CertX509> lista;
  lista.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (CFIndex i = 0; i < n; ++i) {
    // Deprecated since macOS 12, but its replacement does not exist on the older systems
    // this program supports, and walking the chain by index is the behaviour we want.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SecCertificateRef elo = SecTrustGetCertificateAtIndex(trust.get(), i);  // borrowed
#pragma GCC diagnostic pop
    if (!elo) return kov::falha("nil certificate in chain");
    auto crt = exportCertRef(elo);
    if (!crt) return kov::falha(crt.error());
    lista.push_back(std::move(*crt));
  }
  chain_ = lista;
  return lista;
}

void macIdentity::Close() {
  ref_.reset();
  kref_.reset();
  cref_.reset();
}

Result<void> macIdentity::Delete() { return kov::falha("Delete is not supported"); }

// Errors out of signing carry the platform's domain and code with their classification
// (kov::erroMac), so that the user learns what went wrong on any store above this one.

Result<certstore::Signer*> macIdentity::Signer() {
  auto c = Certificate();
  if (!c) return kov::falha(kov::comCodigoMac(c.error()));
  return static_cast<certstore::Signer*>(this);
}

PublicKey macIdentity::Public() {
  // The certificate behind the key is replaced by the next Certificate call (every Sign
  // makes one), so the caller gets a reference of its own.
  auto c = Certificate();
  if (!c) return nullptr;
  return ownPublicKey(*c);
}

Result<SecKeyAlgorithm> macIdentity::getAlgo(Hash h) {
  auto c = Certificate();
  if (!c) return kov::falha(c.error());
  const kov::TipoChave tipo = *c ? (*c)->tipoChave() : kov::TipoChave::Nenhuma;
  const bool rsa = tipo == kov::TipoChave::RSA;
  if (!rsa && tipo != kov::TipoChave::EC) return kov::falha("unsupported key type");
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

Result<Bytes> macIdentity::Sign(RandomSource& /*random*/, BytesVista digest, const SignerOpts& opts) {
  const int tamanho = DigestSize(opts.hash);
  if (tamanho < 0) return kov::falha("crypto: Size of unknown hash function");
  // Checked before anything of the platform is touched.
  if (digest.size() != static_cast<std::size_t>(tamanho)) return kov::falha("bad digest for hash");

  auto key = getKeyRef();
  if (!key) return kov::falha(kov::comCodigoMac(key.error()));
  auto data = bytesToCFData(digest);
  if (!data) return kov::falha(data.error());
  auto algo = getAlgo(opts.hash);
  if (!algo) return kov::falha(kov::comCodigoMac(algo.error()));

  // May block while the platform asks for a keychain password or a token PIN.
  CFRef<CFErrorRef> erro;
  auto assinatura = CFRef<CFDataRef>::adotar(SecKeyCreateSignature(*key, *algo, data->get(), erro.saida()));
  if (erro) return kov::falha(kov::comCodigoMac(cfErrorError(erro.get())));
  if (!assinatura) return kov::falha("nil signature from SecKeyCreateSignature");
  return cfDataToBytes(assinatura.get());
}

std::string macIdentity::ProviderName() { return token ? kProvedorToken : kProvedorChaveiro; }

// ---------------------------------------------------------------- store

Result<std::vector<std::shared_ptr<macIdentity>>> macStore::identidades(bool token) {
  std::map<CFTypeRef, CFTypeRef> consulta{
      {kSecClass, kSecClassIdentity},
      {kSecReturnRef, kCFBooleanTrue},
      {kSecMatchLimit, kSecMatchLimitAll},
  };
  if (token) consulta[kSecAttrAccessGroup] = kSecAttrAccessGroupToken;
  auto query = mapToCFDictionary(consulta);
  if (!query) return kov::falha("error creating CFDictionary");

  // Declared after the query so that the result array is released first.
  CFRef<CFTypeRef> resultado;
  const OSStatus st = SecItemCopyMatching(query.get(), resultado.saida());
  if (st == errSecItemNotFound) return std::vector<std::shared_ptr<macIdentity>>{};
  if (st != errSecSuccess) return kov::falha(novoOsStatus(st));

  auto array = static_cast<CFArrayRef>(resultado.get());
  const CFIndex n = array ? CFArrayGetCount(array) : 0;
  std::vector<std::shared_ptr<macIdentity>> ids;
  if (n <= 0) return ids;
  std::vector<const void*> valores(static_cast<std::size_t>(n));
  CFArrayGetValues(array, CFRangeMake(0, n), valores.data());  // borrowed
  ids.reserve(valores.size());
  for (const void* v : valores) {
    auto id = macIdentity::newMacIdentity(static_cast<SecIdentityRef>(const_cast<void*>(v)));
    id->token = token;
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<std::vector<std::shared_ptr<Identity>>> macStore::Identities() {
  Erro lembrado;
  std::vector<std::shared_ptr<Identity>> resultado;
  std::set<Bytes> vistos;

  for (bool token : {false, true}) {
    auto passo = identidades(token);
    if (!passo) {
      // Only a keychain failure is worth reporting; token searches fail for many
      // harmless reasons (no reader, no token inserted).
      if (!token && !lembrado) lembrado = passo.error();
      continue;
    }
    for (auto& id : *passo) {
      auto crt = id->Certificate();
      if (!crt || !*crt) {
        id->Close();
        continue;
      }
      const Bytes h = kov::sha256((*crt)->Raw());
      if (h.empty() || !vistos.insert(h).second) {
        id->Close();
        continue;
      }
      resultado.push_back(std::move(id));
    }
  }
  if (resultado.empty() && lembrado) return kov::falha(lembrado);
  return resultado;
}

Result<void> macStore::Import(BytesVista, const std::string&) { return kov::falha("Import is not supported"); }

}  // namespace certstore
