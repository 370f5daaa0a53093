// Fingerprint and eligibility of certificates.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <regex>

#include "apoio/nomes.h"
#include "apoio/fabrica_certificados.h"
#include "servico/loja.h"

namespace kov::teste {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

// The fingerprint must be the SHA-1 of the whole DER encoding, written as 40 uppercase hex digits.
// It is recomputed here independently with OpenSSL.
TEST(Impressao, QuarentaDigitosMaiusculosDoSha1DoDERInteiro) {
  const CertTeste a = emitir({});
  const std::string f = impressao(*a.cert);
  EXPECT_TRUE(std::regex_match(f, std::regex("[0-9A-F]{40}"))) << f;

  unsigned char md[20];
  unsigned int n = 0;
  EVP_Digest(a.der.data(), a.der.size(), md, &n, EVP_sha1(), nullptr);
  // 41 bytes hold 40 digits and the terminator. Each snprintf of size 3 writes two digits plus a
  // NUL, and the next iteration overwrites that NUL.
  char esperado[41];
  for (int i = 0; i < 20; ++i) std::snprintf(esperado + 2 * i, 3, "%02X", md[i]);
  EXPECT_EQ(f, esperado);

  // Another parse of the same DER is the same certificate; a different serial is not.
  EXPECT_EQ(impressao(**CertificadoX509::Analisar(a.der)), f);
  Opcoes o;
  o.serie = 2;
  // Changing only the serial changes the DER and therefore the digest.
  EXPECT_NE(impressao(*emitir(o).cert), f);
}

struct CasoElegivel {
  const char* nome;
  Algoritmo alg = Algoritmo::RSA;
  // Key-usage bit mask. An empty optional leaves it to the factory default, as in the case named
  // without extensions, while 0 makes it present with no bits.
  std::optional<std::uint32_t> uso;
  std::optional<bool> ca;
  std::int64_t deltaAntes = -3600;  ///< notBefore - now
  std::int64_t deltaDepois = 3600;  ///< notAfter - now
  bool esperado = true;
};

class Elegibilidade : public ::testing::TestWithParam<CasoElegivel> {};

TEST_P(Elegibilidade, ServePara) {
  const CasoElegivel& c = GetParam();
  // A fixed instant is passed to servePara so the validity limits can be hit to the second.
  const std::int64_t t = 1'800'000'000;
  Opcoes o;
  o.algoritmo = c.alg;
  o.usoChave = c.uso;
  o.ca = c.ca;
  o.naoAntes = t + c.deltaAntes;
  o.naoDepois = t + c.deltaDepois;
  const CertTeste cert = emitir(o);
  ASSERT_TRUE(cert.cert);
  EXPECT_EQ(servePara(*cert.cert, t), c.esperado);
}

// Both validity limits are inclusive: a notAfter or notBefore equal to the instant passes, and one
// second past either fails. Only RSA keys pass. When key usage has bits, bit 1 or 2 must be among
// them, while a present usage with no bits passes. A CA flag set to true rejects the certificate.
INSTANTIATE_TEST_SUITE_P(
    Casos, Elegibilidade,
    ::testing::Values(
        CasoElegivel{"RSASemExtensoes", Algoritmo::RSA, {}, {}, -3600, 3600, true},
        CasoElegivel{"NotAfterAgora", Algoritmo::RSA, {}, {}, -3600, 0, true},
        CasoElegivel{"NotAfterUmSegundoAtras", Algoritmo::RSA, {}, {}, -3600, -1, false},
        CasoElegivel{"NotBeforeAgora", Algoritmo::RSA, {}, {}, 0, 3600, true},
        CasoElegivel{"NotBeforeUmSegundoAFrente", Algoritmo::RSA, {}, {}, 1, 3600, false},
        CasoElegivel{"ECComAssinaturaDigital", Algoritmo::EC, 1u, {}, -3600, 3600, false},
        CasoElegivel{"Ed25519", Algoritmo::Ed25519, {}, {}, -3600, 3600, false},
        CasoElegivel{"UsoPresenteSemBits", Algoritmo::RSA, 0u, {}, -3600, 3600, true},
        CasoElegivel{"AssinaturaDigital", Algoritmo::RSA, 1u, {}, -3600, 3600, true},
        CasoElegivel{"NaoRepudio", Algoritmo::RSA, 2u, {}, -3600, 3600, true},
        CasoElegivel{"SoCifragemDeChave", Algoritmo::RSA, 4u, {}, -3600, 3600, false},
        CasoElegivel{"AssinaturaECifragem", Algoritmo::RSA, 5u, {}, -3600, 3600, true},
        CasoElegivel{"NaoRepudioECifragem", Algoritmo::RSA, 6u, {}, -3600, 3600, true},
        CasoElegivel{"SoUsosDeAC", Algoritmo::RSA, 32u | 64u, {}, -3600, 3600, false},
        CasoElegivel{"SoDecifrar", Algoritmo::RSA, 256u, {}, -3600, 3600, false},
        CasoElegivel{"CAComAssinaturaDigital", Algoritmo::RSA, 1u, true, -3600, 3600, false},
        CasoElegivel{"CAFalsoExplicito", Algoritmo::RSA, 1u, false, -3600, 3600, true}),
    NomeDoCaso());

// Without an instant, servePara reads the clock. The expired certificate ends two seconds ago to
// stay clear of the inclusive limit.
TEST(Elegibilidade, SemInstanteUsaORelogio) {
  EXPECT_TRUE(servePara(*emitir({}).cert));
  Opcoes vencido;
  vencido.naoAntes = agora() - 7200;
  vencido.naoDepois = agora() - 2;
  EXPECT_FALSE(servePara(*emitir(vencido).cert));
  Opcoes futuro;
  futuro.naoAntes = agora() + 3600;
  EXPECT_FALSE(servePara(*emitir(futuro).cert));
}

}  // namespace
}  // namespace kov::teste
