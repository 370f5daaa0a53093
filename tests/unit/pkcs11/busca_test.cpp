// Finding one identity by its certificate's fingerprint, for signing without a listing.
#include <gtest/gtest.h>

#include "apoio_pkcs11.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "comum/cripto/resumo.h"
#include "servico/loja.h"

namespace kov::teste {
namespace {

using certstore::pkcs11::PKCS11Store;
using certstore::pkcs11::Settings;

// Only the NSS database folder is given and registered modules are off, so no token is loaded; the
// SemBanco case passes an empty path.
Settings soBanco(const std::string& pasta) {
  Settings s;
  s.databaseDir = pasta;
  s.registeredModules = false;
  return s;
}

// Found only where a listing would surely choose the same copy: a database certificate
// whose key shows without a login. Everything else is left to the listing.
TEST(BuscaPorImpressao, SoNoBancoComAChaveAVista) {
  // One Opcoes serves all three certificates; each gets its own subject, serial and fixed key
  // seed, and `ca` is set only before the last.
  Opcoes o;
  o.sujeito = {{"CN", "Titular"}};
  o.serie = 71;
  o.chave = chaveFixa(Algoritmo::RSA, 7);
  const CertTeste titular = emitir(o);
  o.sujeito = {{"CN", "Outro"}};
  o.serie = 72;
  o.chave = chaveFixa(Algoritmo::RSA, 8);
  const CertTeste semChave = emitir(o);
  o.sujeito = {{"CN", "AC"}};
  o.serie = 73;
  o.ca = true;
  o.chave = chaveFixa(Algoritmo::RSA, 9);
  const CertTeste ca = emitir(o);

  // The passwordless database shows keys without a login: titular and AC have keys, "sem chave"
  // holds only its certificate. comSenha holds titular behind a password.
  BancoNSS aberto;
  aberto.importarIdentidade(titular, "titular");
  aberto.importarCertificado(semChave, "sem chave");
  aberto.importarIdentidade(ca, "ac");
  BancoNSS comSenha("segredo");
  comSenha.importarIdentidade(titular, "titular");

  struct Caso {
    const char* nome;
    std::string banco;
    const CertTeste* procurado;
    bool achado;
  };
  const Caso casos[] = {
      {"ChaveAVista", aberto.pasta(), &titular, true},
      {"SemChave", aberto.pasta(), &semChave, false},
      {"CertificadoDeAC", aberto.pasta(), &ca, false},
      {"ChavesSoDepoisDoLogin", comSenha.pasta(), &titular, false},
      {"SemBanco", "", &titular, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    PKCS11Store st(soBanco(c.banco));
    // The fingerprint is SHA-1 over the certificate's DER bytes.
    auto id = st.FindIdentity(sha1(c.procurado->der));
    ASSERT_EQ(id != nullptr, c.achado);
    // Cases not found end here; the checks below run only for a found identity.
    if (!id) continue;
    auto crt = id->Certificate();
    ASSERT_TRUE(crt);
    EXPECT_EQ((*crt)->Raw(), c.procurado->der);
    auto* pn = dynamic_cast<certstore::ProviderNamer*>(id.get());
    ASSERT_NE(pn, nullptr);
    EXPECT_EQ(pn->ProviderName(), certstore::pkcs11::kDatabaseProvider);
    // It signs like the listed identity does.
    auto signer = id->Signer();
    ASSERT_TRUE(signer);
    const Bytes digest = sha256("documento");
    auto sig = (*signer)->Sign(certstore::SystemRandom(), digest, certstore::SignerOpts{certstore::Hash::SHA256});
    ASSERT_TRUE(sig) << sig.error()->Error();
    // Only ChaveAVista reaches this line, so titular's public key is the right one to check
    // against.
    EXPECT_TRUE(verificar(titular.cert->ChavePublica(), digest, *sig));
  }
  PKCS11Store st(soBanco(aberto.pasta()));
  EXPECT_EQ(st.FindIdentity(Bytes(20, 0)), nullptr) << "a fingerprint nobody has";
}

}  // namespace
}  // namespace kov::teste
