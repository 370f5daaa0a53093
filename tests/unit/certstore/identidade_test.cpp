// Keychain identity: certificate, chain, signing and the release of its references.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "apoio/nomes.h"
#include "certstore/apple/mac_store.h"
#include "plataforma_limpa.h"

namespace kov::teste {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

using certstore::Hash;
using certstore::MacIdentity;
using certstore::SignerOpts;
using certstore::SystemRandom;
using Modo = rot::AssinaturaRoteiro::Modo;

// An identity made from a script, holding the only reference to the platform object.
std::shared_ptr<MacIdentity> abrir(rot::IdentidadeRoteiro r, bool token = false) {
  // The script becomes a platform identity reference that this helper owns for the moment; the
  // live-object counts in the tests assume the identity ends up as its sole holder.
  SecIdentityRef ref = rot::criarIdentidade(std::move(r));
  auto id = MacIdentity::NewMacIdentity(ref);
  // Dropping the creation reference here is why a fresh, unused identity counts as exactly one
  // live object in CloseSoltaCadaReferenciaUmaVez; skipping it would throw off every reference
  // count below by one.
  CFRelease(ref);
  // The flag is set directly on the built identity, with no platform call; NomeDoProvedor shows it
  // selects the provider name.
  id->token = token;
  return id;
}

// Fixture over the clean platform: rsa() issues with default Opcoes, which the getAlgo table
// treats as an RSA key, and comChave() changes only the key algorithm.
class Identidade : public PlataformaLimpa {
 protected:
  static CertTeste rsa() { return emitir(Opcoes{}); }
  static CertTeste comChave(Algoritmo a) {
    Opcoes o;
    o.algoritmo = a;
    return emitir(o);
  }
};

TEST_F(Identidade, CertificadoLidoUmaVezDaPlataforma) {
  const CertTeste c = rsa();
  auto id = abrir(identidade(c));
  for (int i = 0; i < 2; ++i) {
    auto crt = id->Certificate();
    ASSERT_TRUE(crt.has_value()) << crt.error()->Error();
    EXPECT_EQ((*crt)->Raw(), c.der);
  }
  // The reference is kept; the DER is exported on each call.
  EXPECT_EQ(rot::chamadas("SecIdentityCopyCertificate"), 1);
  EXPECT_EQ(rot::chamadas("SecCertificateCopyData"), 2);
  // After two reads only the identity and one cached certificate reference are alive, so repeated
  // reads neither leak nor re-copy the reference.
  EXPECT_EQ(rot::vivos(), 2u);  // identity + certificate
}

TEST_F(Identidade, CertificadoQueNaoSeLe) {
  const CertTeste c = rsa();
  // Each case breaks the certificate read at a different stage: the copy status, the DER export,
  // or parsing the exported bytes; parser messages are not pinned, only required to be non-empty.
  struct Caso {
    const char* nome;
    OSStatus status;
    bool exportaFalha;
    Bytes der;
    const char* erro;  // nullptr: any non-empty parser error
  } casos[] = {
      {"referência recusada", -25300, false, c.der, "OSStatus -25300"},
      {"sem dados", 0, true, c.der, "error getting certificate from identity"},
      {"DER inválido", 0, false, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, nullptr},
      {"DER vazio", 0, false, Bytes{}, nullptr},
  };
  for (const auto& k : casos) {
    SCOPED_TRACE(k.nome);
    // A fresh script and identity per case, so nothing cached by an earlier case can hide a
    // failure.
    auto r = identidade(c);
    r.statusCertificado = k.status;
    r.cert.exportaFalha = k.exportaFalha;
    r.cert.der = k.der;
    auto id = abrir(r);
    auto crt = id->Certificate();
    ASSERT_FALSE(crt.has_value()) << k.nome;
    if (k.erro) {
      EXPECT_EQ(crt.error()->Error(), k.erro) << k.nome;
    } else {
      EXPECT_FALSE(crt.error()->Error().empty()) << k.nome;
    }
    // The identity stays usable: the signer is refused with the same error, no key.
    auto s = id->Signer();
    ASSERT_FALSE(s.has_value()) << k.nome;
    // Signer repeats the certificate error text exactly, and Public yields null instead of a
    // partial key.
    EXPECT_EQ(s.error()->Error(), crt.error()->Error()) << k.nome;
    EXPECT_EQ(id->Public(), nullptr) << k.nome;
  }
}

// The chain comes from trust evaluation over the leaf; the script lists the three certificates the
// trust object reports, in leaf, intermediate, root order.
TEST_F(Identidade, CadeiaMontadaPelaConfiancaEGuardada) {
  const Cadeia cad = novaCadeia(Opcoes{});
  auto r = identidade(cad.folha);
  r.cadeia = std::vector<std::optional<rot::CertRoteiro>>{
      rot::CertRoteiro{cad.folha.der}, rot::CertRoteiro{cad.intermediario.der}, rot::CertRoteiro{cad.raiz.der}};
  auto id = abrir(r);

  auto ch = id->CertificateChain();
  ASSERT_TRUE(ch.has_value()) << ch.error()->Error();
  ASSERT_EQ(ch->size(), 3u);
  EXPECT_EQ((*ch)[0]->Raw(), cad.folha.der);
  EXPECT_EQ((*ch)[1]->Raw(), cad.intermediario.der);
  EXPECT_EQ((*ch)[2]->Raw(), cad.raiz.der);
  // The trust object, its evaluation error and the policy are gone; the certificate
  // reference stays with the identity.
  EXPECT_EQ(rot::vivos("SecTrust"), 0u);
  EXPECT_EQ(rot::vivos("SecPolicy"), 0u);
  EXPECT_EQ(rot::vivos("CFError"), 0u);
  EXPECT_EQ(rot::vivos(), 2u);

  // Call counts are taken before the second CertificateChain, so unchanged counts afterwards prove
  // the stored chain was reused: no new trust object and no new DER export.
  const int trusts = rot::chamadas("SecTrustCreateWithCertificates");
  const int exports = rot::chamadas("SecCertificateCopyData");
  auto de_novo = id->CertificateChain();
  ASSERT_TRUE(de_novo.has_value());
  EXPECT_EQ(*de_novo, *ch);
  EXPECT_EQ(rot::chamadas("SecTrustCreateWithCertificates"), trusts);
  EXPECT_EQ(rot::chamadas("SecCertificateCopyData"), exports);
}

// Both trust verdicts give the same one-certificate chain, so an untrusted evaluation is not an
// error for CertificateChain.
TEST_F(Identidade, CadeiaConfiavelOuNaoEDadaDoMesmoJeito) {
  const CertTeste c = rsa();
  for (bool confiavel : {false, true}) {
    auto r = identidade(c);
    r.confiavel = confiavel;
    auto ch = abrir(r)->CertificateChain();
    ASSERT_TRUE(ch.has_value());
    ASSERT_EQ(ch->size(), 1u);
    EXPECT_EQ((*ch)[0]->Raw(), c.der);
  }
}

// One failure per step of chain building; each case is asked twice, so any cached failure would
// show up as missing platform calls.
TEST_F(Identidade, CadeiaQueFalhaNaoFicaGuardada) {
  const Cadeia cad = novaCadeia(Opcoes{});
  const rot::CertRoteiro folha{cad.folha.der};
  struct Caso {
    const char* nome;
    std::vector<std::optional<rot::CertRoteiro>> cadeia;
    OSStatus statusConfianca;
    OSStatus statusCertificado;
    const char* erro;
  } casos[] = {
      {"posição sem certificado", {folha, std::nullopt, rot::CertRoteiro{cad.raiz.der}}, 0, 0,
       "nil certificate in chain"},
      {"membro sem dados", {folha, rot::CertRoteiro{cad.intermediario.der, true}}, 0, 0,
       "error getting certificate from identity"},
      {"confiança recusada", {folha}, -50, 0, "OSStatus -50"},
      {"certificado recusado", {folha}, 0, -25293, "OSStatus -25293"},
  };
  for (const auto& k : casos) {
    SCOPED_TRACE(k.nome);
    auto r = identidade(cad.folha);
    r.cadeia = k.cadeia;
    r.statusConfianca = k.statusConfianca;
    r.statusCertificado = k.statusCertificado;
    auto id = abrir(r);
    const int antes = rot::chamadas("SecIdentityCopyCertificate") + rot::chamadas("SecTrustCreateWithCertificates");
    for (int vez = 0; vez < 2; ++vez) {
      auto ch = id->CertificateChain();
      ASSERT_FALSE(ch.has_value()) << k.nome;
      EXPECT_EQ(ch.error()->Error(), k.erro) << k.nome;
    }
    // Nothing was kept, so the second call went back to the platform.
    const int depois = rot::chamadas("SecIdentityCopyCertificate") + rot::chamadas("SecTrustCreateWithCertificates");
    // Each attempt must make at least one of these platform calls, so two attempts give at least
    // 2; a cached failure would give 0.
    EXPECT_GE(depois - antes, 2) << k.nome;
    // Even on failure the trust object and policy are released.
    EXPECT_EQ(rot::vivos("SecTrust"), 0u) << k.nome;
    EXPECT_EQ(rot::vivos("SecPolicy"), 0u) << k.nome;
  }
}

// getAlgo picks the digest-signing algorithm: RSA maps to PKCS#1 v1.5 and EC to X9.62 ECDSA, each
// only for SHA-1, SHA-256, SHA-384 and SHA-512.
TEST_F(Identidade, AlgoritmoPorTipoDeChaveEHash) {
  const auto rsaId = abrir(identidade(rsa()));
  const auto ecId = abrir(identidade(comChave(Algoritmo::EC)));
  const auto edId = abrir(identidade(comChave(Algoritmo::Ed25519)));
  struct Caso {
    MacIdentity* id;
    Hash h;
    SecKeyAlgorithm alg;  // nullptr: error below
    const char* erro;
  } casos[] = {
      {rsaId.get(), Hash::SHA1, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, nullptr},
      {rsaId.get(), Hash::SHA256, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, nullptr},
      {rsaId.get(), Hash::SHA384, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384, nullptr},
      {rsaId.get(), Hash::SHA512, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512, nullptr},
      {ecId.get(), Hash::SHA1, kSecKeyAlgorithmECDSASignatureDigestX962SHA1, nullptr},
      {ecId.get(), Hash::SHA256, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, nullptr},
      {ecId.get(), Hash::SHA384, kSecKeyAlgorithmECDSASignatureDigestX962SHA384, nullptr},
      {ecId.get(), Hash::SHA512, kSecKeyAlgorithmECDSASignatureDigestX962SHA512, nullptr},
      {rsaId.get(), Hash::SHA224, nullptr, "unsupported hash algorithm"},
      {ecId.get(), Hash::SHA3_256, nullptr, "unsupported hash algorithm"},
      {rsaId.get(), Hash::MD5, nullptr, "unsupported hash algorithm"},
      // The key type is tested before the hash.
      {edId.get(), Hash::SHA256, nullptr, "unsupported key type"},
      {edId.get(), Hash::SHA224, nullptr, "unsupported key type"},
  };
  // The hash is streamed as its integer so a failing row can be identified.
  for (const auto& c : casos) {
    auto a = c.id->getAlgo(c.h);
    if (c.alg) {
      ASSERT_TRUE(a.has_value()) << a.error()->Error();
      EXPECT_EQ(*a, c.alg) << static_cast<int>(c.h);
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error()->Error(), c.erro) << static_cast<int>(c.h);
    }
  }
}

// The platform must receive the bare 32-byte digest under the PKCS1v15 SHA-256 digest algorithm;
// the result is compared with a signature made locally with the same key.
TEST_F(Identidade, AssinaRSAComODigestInfoDoSHA256) {
  const CertTeste c = rsa();
  auto id = abrir(identidade(c));
  auto s = id->Signer();
  ASSERT_TRUE(s.has_value());
  const Bytes digest = sha256("documento");
  auto sig = (*s)->Sign(SystemRandom(), digest, SignerOpts{Hash::SHA256});
  ASSERT_TRUE(sig.has_value()) << sig.error()->Error();
  EXPECT_EQ(*sig, assinarDigest(c.chave.get(), digest));  // PKCS#1 v1.5 is deterministic
  ASSERT_EQ(rot::assinaturasPedidas().size(), 1u);
  EXPECT_EQ(rot::assinaturasPedidas()[0].algoritmo, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256);
  EXPECT_EQ(rot::assinaturasPedidas()[0].dados, digest);
  // The key reference is kept for the next signature; digest and signature are gone.
  EXPECT_EQ(rot::vivos("SecKey"), 1u);
  EXPECT_EQ(rot::vivos("CFData"), 0u);
  // The signer's public key equals the certificate's key, which ties Public to the certificate the
  // identity holds.
  EXPECT_EQ(EVP_PKEY_eq((*s)->Public().get(), c.chave.get()), 1);
}

// ECDSA signatures are randomized, so the bytes are not compared; instead OpenSSL verifies the
// signature over the digest with the certificate's key.
TEST_F(Identidade, AssinaECDSAEmX962) {
  const CertTeste c = comChave(Algoritmo::EC);
  auto id = abrir(identidade(c));
  const Bytes digest = sha256("x");
  auto sig = id->Sign(SystemRandom(), digest, SignerOpts{Hash::SHA256});
  ASSERT_TRUE(sig.has_value()) << sig.error()->Error();
  EXPECT_EQ(rot::assinaturasPedidas().at(0).algoritmo, kSecKeyAlgorithmECDSASignatureDigestX962SHA256);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(c.chave.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig->data(), sig->size(), digest.data(), digest.size()), 1);
}

// Defaults describe a good RSA request with a 32-byte SHA-256 digest; each case overrides only the
// fields that should make Sign fail, and erro holds the exact expected text.
struct CasoSign {
  const char* nome;
  Algoritmo algoritmo = Algoritmo::RSA;
  Hash hash = Hash::SHA256;
  std::size_t tamanho = 32;
  OSStatus statusChave = 0;
  OSStatus statusCertificado = 0;
  bool falhaDados = false;
  // When set, scripts the platform's one answer to SecKeyCreateSignature for this case.
  std::optional<rot::AssinaturaRoteiro> plataforma = std::nullopt;
  const char* erro = "";
  int buscasDeChave = 1;  // SecIdentityCopyPrivateKey calls expected
  bool chamaPlataforma = false;  // SecKeyCreateSignature reached
};

class Assinatura : public PlataformaLimpaT<::testing::TestWithParam<CasoSign>> {};

// The identity is opened as a token identity; the counters show how far Sign got before failing,
// and zero key lookups means the request was rejected before any platform call.
TEST_P(Assinatura, FalhaNaOrdemCerta) {
  const CasoSign& k = GetParam();
  Opcoes o;
  o.algoritmo = k.algoritmo;
  auto r = identidade(emitir(o));
  r.statusChave = k.statusChave;
  r.statusCertificado = k.statusCertificado;
  auto id = abrir(r, /*token=*/true);
  rot::falharCFDataCreate(k.falhaDados);
  if (k.plataforma) rot::assinaturas({*k.plataforma});

  auto sig = id->Sign(SystemRandom(), Bytes(k.tamanho, 0x5a), SignerOpts{k.hash});
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error()->Error(), k.erro);
  EXPECT_EQ(rot::chamadas("SecIdentityCopyPrivateKey"), k.buscasDeChave);
  EXPECT_EQ(rot::chamadas("SecKeyCreateSignature"), k.chamaPlataforma ? 1 : 0);
  // A request rejected up front does not even build the digest's CFData.
  if (k.buscasDeChave == 0) {
    EXPECT_EQ(rot::chamadas("CFDataCreate"), 0);
  }
  // A failed signature leaves no data object or error behind.
  EXPECT_EQ(rot::vivos("CFData"), 0u);
  EXPECT_EQ(rot::vivos("CFError"), 0u);

  // The identity stays usable: a well-formed request afterwards signs.
  rot::falharCFDataCreate(false);
  // The retry runs only where the key and certificate are readable and the key type is supported;
  // every other case would fail again for the same reason.
  if (k.statusChave == 0 && k.statusCertificado == 0 && k.algoritmo != Algoritmo::Ed25519) {
    EXPECT_TRUE(id->Sign(SystemRandom(), Bytes(32, 1), SignerOpts{Hash::SHA256}).has_value()) << k.nome;
  }
}

// Rows follow the order of the checks: hash and digest length fail before any key lookup, then key
// and data failures, algorithm choice, certificate, and finally platform outcomes where
// SecKeyCreateSignature ran. Example: the SHA-224 row sends 28 bytes, passes the length check,
// fetches the key, and fails only at algorithm choice. Platform errors read "CFError domain code
// (description)", with the platform's own text when none is given; when a signature and an error
// arrive together, the error wins.
INSTANTIATE_TEST_SUITE_P(
    Tabela, Assinatura,
    ::testing::Values(
        CasoSign{.nome = "hash desconhecido", .hash = Hash::Unknown, .erro = "crypto: Size of unknown hash function",
                 .buscasDeChave = 0},
        CasoSign{.nome = "digest de 20 bytes para SHA-256", .tamanho = 20, .erro = "bad digest for hash",
                 .buscasDeChave = 0},
        CasoSign{.nome = "digest vazio", .tamanho = 0, .erro = "bad digest for hash", .buscasDeChave = 0},
        CasoSign{.nome = "chave recusada", .statusChave = -25300, .erro = "OSStatus -25300"},
        CasoSign{.nome = "digest não vira dado", .falhaDados = true, .erro = "error creatin cfdata"},
        CasoSign{.nome = "SHA-224", .hash = Hash::SHA224, .tamanho = 28, .erro = "unsupported hash algorithm"},
        CasoSign{.nome = "Ed25519 com SHA-256", .algoritmo = Algoritmo::Ed25519, .erro = "unsupported key type"},
        CasoSign{.nome = "Ed25519 com SHA-224", .algoritmo = Algoritmo::Ed25519, .hash = Hash::SHA224, .tamanho = 28,
                 .erro = "unsupported key type"},
        CasoSign{.nome = "certificado recusado", .statusCertificado = -25293, .erro = "OSStatus -25293"},
        CasoSign{.nome = "PIN cancelado",
                 .plataforma = rot::AssinaturaRoteiro::erro("CryptoTokenKit", -4, "cancelled"),
                 .erro = "CFError CryptoTokenKit -4 (cancelled)", .chamaPlataforma = true},
        CasoSign{.nome = "erro sem descrição", .plataforma = rot::AssinaturaRoteiro::erro("NSOSStatusErrorDomain", -128),
                 .erro = "CFError NSOSStatusErrorDomain -128 (A operação não pôde ser concluída. "
                         "(NSOSStatusErrorDomain erro -128.))",
                 .chamaPlataforma = true},
        CasoSign{.nome = "nem assinatura nem erro", .plataforma = rot::AssinaturaRoteiro::nada(),
                 .erro = "nil signature from SecKeyCreateSignature", .chamaPlataforma = true},
        CasoSign{.nome = "assinatura e erro juntos",
                 .plataforma = rot::AssinaturaRoteiro{Modo::Ambos, "CryptoTokenKit", -5, std::nullopt},
                 .erro = "CFError CryptoTokenKit -5 (A operação não pôde ser concluída. (CryptoTokenKit erro -5.))",
                 .chamaPlataforma = true}),
    NomeDoCaso());

TEST_F(Identidade, ChavePublicaSobreviveAAssinatura) {
  const CertTeste c = rsa();
  auto id = abrir(identidade(c));
  auto chave = id->Public();
  ASSERT_NE(chave, nullptr);
  // Signing reads the certificate again, which replaces the one the key came from.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(id->Sign(SystemRandom(), Bytes(32, 7), SignerOpts{Hash::SHA256}).has_value());
  // Matching size and equality show the key the caller holds was neither freed nor swapped when
  // signing replaced the certificate.
  EXPECT_EQ(EVP_PKEY_get_bits(chave.get()), EVP_PKEY_get_bits(c.chave.get()));
  EXPECT_EQ(EVP_PKEY_eq(chave.get(), c.chave.get()), 1);
  // It outlives the identity too.
  id->Close();
  // Even after Close and dropping the last shared pointer the key still compares equal, so Public
  // hands out a key the caller owns on its own.
  id.reset();
  EXPECT_EQ(EVP_PKEY_eq(chave.get(), c.chave.get()), 1);
}

// SHA-224 fails at algorithm choice after the private key was already fetched; the key is kept, so
// the SHA-256 signature that follows reuses it and the lookup count stays at 1.
TEST_F(Identidade, SHA224GuardaAChaveBuscada) {
  auto id = abrir(identidade(rsa()));
  auto sig = id->Sign(SystemRandom(), Bytes(28, 1), SignerOpts{Hash::SHA224});
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(rot::vivos("SecKey"), 1u);
  ASSERT_TRUE(id->Sign(SystemRandom(), Bytes(32, 1), SignerOpts{Hash::SHA256}).has_value());
  EXPECT_EQ(rot::chamadas("SecIdentityCopyPrivateKey"), 1);
}

// Close releases each held reference and can be repeated: the second call, with everything already
// at zero, must release nothing more.
TEST_F(Identidade, CloseSoltaCadaReferenciaUmaVez) {
  {
    // Never used: only the identity reference is held.
    auto id = abrir(identidade(rsa()));
    EXPECT_EQ(rot::vivos(), 1u);
    id->Close();
    EXPECT_EQ(rot::vivos(), 0u);
    id->Close();
  }
  {
    auto id = abrir(identidade(rsa()));
    ASSERT_TRUE(id->Sign(SystemRandom(), Bytes(32, 7), SignerOpts{}).has_value());
    EXPECT_EQ(rot::vivos(), 3u);  // identity, key, certificate
    id->Close();
    EXPECT_EQ(rot::vivos(), 0u);
    id->Close();
  }
  // An identity dropped without Close releases its references too (the fixture checks).
  auto id = abrir(identidade(rsa()));
  ASSERT_TRUE(id->Certificate().has_value());
  // Certificate alone adds only the certificate reference; this identity is left for destruction
  // to release.
  EXPECT_EQ(rot::vivos(), 2u);
}

// The token flag alone chooses between the two provider names.
TEST_F(Identidade, NomeDoProvedor) {
  const CertTeste c = rsa();
  const std::string token = abrir(identidade(c), true)->ProviderName();
  EXPECT_EQ(token, "Apple CryptoTokenKit (token ou cart\xc3\xa3o)");
  // The size check pins the exact byte length, so the escaped bytes must match byte for byte, not
  // only the visible text.
  EXPECT_EQ(token.size(), 39u);
  EXPECT_EQ(abrir(identidade(c), false)->ProviderName(), "Apple Keychain (arquivo)");
}

class TamanhoDigest : public PlataformaLimpa {};

// Expected output size in bytes for each hash; Unknown is the only entry with a negative size, -1.
TEST_F(TamanhoDigest, PorHash) {
  using certstore::DigestSize;
  const std::pair<Hash, int> tabela[] = {
      {Hash::MD4, 16},         {Hash::MD5, 16},         {Hash::SHA1, 20},        {Hash::SHA224, 28},
      {Hash::SHA256, 32},      {Hash::SHA384, 48},      {Hash::SHA512, 64},      {Hash::MD5SHA1, 36},
      {Hash::RIPEMD160, 20},   {Hash::SHA3_224, 28},    {Hash::SHA3_256, 32},    {Hash::SHA3_384, 48},
      {Hash::SHA3_512, 64},    {Hash::SHA512_224, 28},  {Hash::SHA512_256, 32},  {Hash::BLAKE2s_256, 32},
      {Hash::BLAKE2b_256, 32}, {Hash::BLAKE2b_384, 48}, {Hash::BLAKE2b_512, 64}, {Hash::Unknown, -1},
  };
  for (auto [h, n] : tabela) EXPECT_EQ(DigestSize(h), n) << static_cast<int>(h);
}

}  // namespace
}  // namespace kov::teste
