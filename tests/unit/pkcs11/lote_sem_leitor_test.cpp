// A batch signed with a key of the NSS database stops once the browser's channel has no
// reader, as a token's batch does: nobody is left to receive the signatures.
#include <gtest/gtest.h>

#include <unistd.h>

#include "apoio_pkcs11.h"
#include "certstore/certstore.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "comum/descritor.h"
#include "comum/vigia_canal.h"

namespace kov::teste {
namespace {

using certstore::BatchSigner;
using certstore::Hash;
using certstore::SignerOpts;
using certstore::pkcs11::PKCS11Store;
using certstore::pkcs11::Settings;

// Signs fifty SHA-256 digests in one batch with the only identity of an NSS database, in two
// cases: with the pipe's read end open, and after it is closed. The store gets the channel watcher
// through its settings, and the watcher watches the pipe's write end and counts its callbacks in
// quedas. Once the reader is gone, SignMany must fail and the callback must run exactly once.
// While the reader is present, every digest is signed and the callback never runs.
TEST(LoteNoBanco, ParaQuandoOLeitorDoCanalSai) {
  struct Caso {
    const char* nome;
    bool leitorSai;
  };
  const Caso casos[] = {{"leitor presente", false}, {"leitor saiu", true}};
  const CertTeste c = emitir({});
  BancoNSS banco("");
  banco.importarIdentidade(c, "eu");
  std::vector<Bytes> digests;
  for (int i = 0; i < 50; ++i) digests.push_back(sha256("documento " + std::to_string(i)));

  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    int p[2];
    // Each case gets a fresh pipe, so closing the reader in the second case cannot affect the
    // first.
    ASSERT_EQ(::pipe(p), 0);
    kov::Descritor leitor(p[0]), escritor(p[1]);
    int quedas = 0;
    CanalVigiado canal;
    canal.vigiar(escritor.fd(), [&] { ++quedas; });
    Settings s;
    s.databaseDir = banco.pasta();
    s.registeredModules = false;
    s.watch = &canal;
    PKCS11Store st(s);
    auto ids = st.Identities();
    ASSERT_TRUE(ids && ids->size() == 1u);
    auto* lote = dynamic_cast<BatchSigner*>(ids->front().get());
    ASSERT_NE(lote, nullptr);
    // The reader closes only after listing, so the identity is still found and only the batch sees
    // the missing reader.
    if (caso.leitorSai) leitor.fechar();

    auto r = lote->SignMany(digests, SignerOpts{Hash::SHA256});
    if (caso.leitorSai) {
      EXPECT_FALSE(r) << "signed " << r->size() << " digests for a reader that had gone";
      EXPECT_EQ(quedas, 1);
    } else {
      ASSERT_TRUE(r) << r.error()->Error();
      EXPECT_EQ(r->size(), digests.size());
      EXPECT_EQ(quedas, 0);
    }
  }
}

}  // namespace
}  // namespace kov::teste
