// The CF/Security stand-in itself, where it must be as strict as the frameworks: a trust
// object before evaluation, and memory that is gone after the last release.
#include <gtest/gtest.h>

#include <functional>

#include "plataforma_limpa.h"

// The stand-in marks the chain walk deprecated, as the platform does; walking it is the point here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#if defined(__SANITIZE_ADDRESS__)
#define KOV_COM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOV_COM_ASAN 1
#endif
#endif

namespace kov::teste {
namespace {

class Substituto : public PlataformaLimpa {};

Bytes derDe(SecCertificateRef c) {
  CFDataRef d = SecCertificateCopyData(c);
  if (!d) return {};
  const UInt8* p = CFDataGetBytePtr(d);
  Bytes b(p, p + CFDataGetLength(d));
  CFRelease(d);
  return b;
}

TEST_F(Substituto, ConfiancaSoConheceAFolhaAteSerAvaliada) {
  const Cadeia cad = novaCadeia(Opcoes{});
  auto r = identidade(cad.folha);
  r.cadeia = std::vector<std::optional<rot::CertRoteiro>>{rot::CertRoteiro{cad.folha.der},
                                                          rot::CertRoteiro{cad.intermediario.der},
                                                          rot::CertRoteiro{cad.raiz.der}};
  SecIdentityRef id = rot::criarIdentidade(r);
  SecCertificateRef folha = nullptr;
  ASSERT_EQ(SecIdentityCopyCertificate(id, &folha), errSecSuccess);
  SecPolicyRef politica = SecPolicyCreateBasicX509();
  SecTrustRef confianca = nullptr;
  ASSERT_EQ(SecTrustCreateWithCertificates(folha, politica, &confianca), errSecSuccess);

  ASSERT_EQ(SecTrustGetCertificateCount(confianca), 1);
  EXPECT_EQ(derDe(SecTrustGetCertificateAtIndex(confianca, 0)), cad.folha.der);

  CFErrorRef erro = nullptr;
  EXPECT_FALSE(SecTrustEvaluateWithError(confianca, &erro));  // scripted as not trusted
  ASSERT_NE(erro, nullptr);
  CFRelease(erro);
  ASSERT_EQ(SecTrustGetCertificateCount(confianca), 3);
  EXPECT_EQ(derDe(SecTrustGetCertificateAtIndex(confianca, 1)), cad.intermediario.der);
  EXPECT_EQ(derDe(SecTrustGetCertificateAtIndex(confianca, 2)), cad.raiz.der);

  // A second evaluation changes nothing, and the leaf copy made at creation is gone.
  EXPECT_FALSE(SecTrustEvaluateWithError(confianca, nullptr));
  EXPECT_EQ(SecTrustGetCertificateCount(confianca), 3);
  EXPECT_EQ(rot::vivos("SecCertificate"), 4u);  // the identity's + the three of the chain

  CFRelease(confianca);
  CFRelease(politica);
  CFRelease(folha);
  CFRelease(id);
}

TEST_F(Substituto, ObjetoMortoContaComoUsoIndevido) {
  CFStringRef dominio = nullptr;
  {
    CFErrorRef e = rot::criarErro("CryptoTokenKit", -4, "x");
    dominio = CFErrorGetDomain(e);  // borrowed: dies with the error
    CFRelease(e);
  }
  EXPECT_EQ(CFStringGetLength(dominio), 0);
  EXPECT_EQ(rot::usosInvalidos(), 1);
  CFDataRef d = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("abc"), 3);
  CFRelease(d);
  CFRelease(d);
  EXPECT_EQ(rot::sobreLiberacoes(), 1);
  // The fixture would count these as faults of the test.
  rot::reiniciar();
}

// A pointer into an object kept past the object's last release: the memory is freed, so
// AddressSanitizer stops the process at the read. Without it the read would be undefined,
// so these cases run only in the sanitizer build.
TEST_F(Substituto, PonteiroGuardadoAlemDoDonoEhLeituraDeMemoriaLiberada) {
#ifndef KOV_COM_ASAN
  GTEST_SKIP() << "only meaningful under AddressSanitizer";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Caso {
    const char* nome;
    std::function<const volatile char*()> guardar;  // gives the kept pointer, owner released
  } casos[] = {
      {"bytes de CFDataGetBytePtr",
       [] {
         const UInt8 b[64] = {1, 2, 3};
         CFDataRef d = CFDataCreate(kCFAllocatorDefault, b, sizeof b);
         auto* p = reinterpret_cast<const volatile char*>(CFDataGetBytePtr(d));
         CFRelease(d);
         return p;
       }},
      {"texto de CFStringGetCStringPtr",
       [] {
         CFStringRef s = rot::criarTexto("NSOSStatusErrorDomain, texto longo o bastante");
         const volatile char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
         CFRelease(s);
         return p;
       }},
      {"texto curto, guardado dentro do objeto",
       [] {
         CFStringRef s = rot::criarTexto("TK");
         const volatile char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
         CFRelease(s);
         return p;
       }},
      {"domínio emprestado de um erro liberado",
       [] {
         CFErrorRef e = rot::criarErro("CryptoTokenKit", -4, "x");
         const volatile char* p = CFStringGetCStringPtr(CFErrorGetDomain(e), kCFStringEncodingUTF8);
         CFRelease(e);
         return p;
       }},
      {"certificado emprestado de uma confiança liberada",
       [] {
         SecIdentityRef id = rot::criarIdentidade(identidade(emitir(Opcoes{})));
         SecCertificateRef c = nullptr;
         SecIdentityCopyCertificate(id, &c);
         SecPolicyRef pol = SecPolicyCreateBasicX509();
         SecTrustRef t = nullptr;
         SecTrustCreateWithCertificates(c, pol, &t);
         // The pointer to the borrowed certificate object itself.
         auto* p = reinterpret_cast<const volatile char*>(SecTrustGetCertificateAtIndex(t, 0));
         CFRelease(t);
         CFRelease(pol);
         CFRelease(c);
         CFRelease(id);
         return p;
       }},
  };
  for (const auto& c : casos) {
    EXPECT_DEATH(
        {
          const volatile char* p = c.guardar();
          char lido = p[0];
          (void)lido;
        },
        "heap-use-after-free")
        << c.nome;
  }
#endif
}

}  // namespace
}  // namespace kov::teste
