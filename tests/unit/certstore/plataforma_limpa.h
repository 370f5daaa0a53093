#pragma once
// Fixture for tests over the CF/Security stand-in: fresh script before each test, and
// after it no live object, no over-release, no release of NULL and no misuse.
#include <gtest/gtest.h>

#include "apoio/fabrica_certificados.h"
#include "plataforma/apple/roteiro.h"

namespace kov::teste {

namespace rot = plataforma::roteiro;

template <class Base = ::testing::Test>
class PlataformaLimpaT : public Base {
 protected:
  void SetUp() override { rot::reiniciar(); }
  void TearDown() override {
    soltar();
    EXPECT_EQ(rot::vivos(), 0u) << rot::relatorio();
    EXPECT_EQ(rot::sobreLiberacoes(), 0) << rot::relatorio();
    EXPECT_EQ(rot::liberacoesNulas(), 0) << rot::relatorio();
    EXPECT_EQ(rot::usosInvalidos(), 0) << rot::relatorio();
  }
  /// Drops what the test keeps alive on purpose, before the final count.
  virtual void soltar() {}

  /// An identity script for a made certificate.
  static rot::IdentidadeRoteiro identidade(const CertTeste& c) {
    rot::IdentidadeRoteiro r;
    r.cert.der = c.der;
    r.chave = c.chave;
    return r;
  }
};
using PlataformaLimpa = PlataformaLimpaT<>;

}  // namespace kov::teste
