// Opening p11-kit on first use: a library that is missing or lacks a function must give
// an error that names it, never a table with a null function in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <string>

#include "apoio/nomes.h"
#include "apoio_pkcs11.h"
#include "certstore/pkcs11/p11kit.h"

namespace kov::teste {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

using certstore::pkcs11::OpenP11Kit;
using certstore::pkcs11::P11Kit;

struct Caso {
  const char* nome;
  const char* biblioteca;
  bool abre;
  const char* trechoDoErro;  // when it does not open
};

class AbrirP11Kit : public ::testing::TestWithParam<Caso> {};

TEST_P(AbrirP11Kit, TabelaCompletaOuErroQueDizOQueFaltou) {
  const Caso& c = GetParam();
  auto k = OpenP11Kit(c.biblioteca);
  ASSERT_EQ(static_cast<bool>(k), c.abre) << (k ? "" : k.error()->Error());
  if (!k) {
    const std::string e = k.error()->Error();
    EXPECT_NE(e.find("p11-kit"), std::string::npos) << e;
    EXPECT_NE(e.find(c.trechoDoErro), std::string::npos) << e;
    return;
  }
  const P11Kit& f = *k;
  for (const void* p : {reinterpret_cast<const void*>(f.be_quiet), reinterpret_cast<const void*>(f.message),
                        reinterpret_cast<const void*>(f.modules_load_and_initialize),
                        reinterpret_cast<const void*>(f.modules_finalize_and_release),
                        reinterpret_cast<const void*>(f.module_load), reinterpret_cast<const void*>(f.module_initialize),
                        reinterpret_cast<const void*>(f.module_finalize), reinterpret_cast<const void*>(f.module_release),
                        reinterpret_cast<const void*>(f.module_get_name),
                        reinterpret_cast<const void*>(f.module_get_filename),
                        reinterpret_cast<const void*>(f.config_option)}) {
    EXPECT_NE(p, nullptr);
  }
  // A module path that does not exist fails through the table, with p11-kit's message.
  EXPECT_EQ(f.module_load("/nao/existe/modulo-kov.so", 0), nullptr);
  EXPECT_NE(f.message(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Bibliotecas, AbrirP11Kit,
    ::testing::Values(Caso{"p11_kit", "libp11-kit.so.0", true, ""},
                      Caso{"inexistente", "libp11-kit-inexistente-kov.so.0", false, "libp11-kit-inexistente-kov.so.0"},
                      // A real library that is not p11-kit: the first missing function is named.
                      Caso{"outra_biblioteca", "libc.so.6", false, "libc.so.6 has no p11_kit_be_quiet"}),
    NomeDoCaso());

TEST(P11KitDoProcesso, AbreUmaVezEDaSempreAMesmaTabela) {
  auto a = certstore::pkcs11::p11kit();
  auto b = certstore::pkcs11::p11kit();
  ASSERT_TRUE(a) << a.error()->Error();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
}

// p11-kit is loaded only when a registration may exist: any entry that is not hidden in
// one of its folders counts; absent, empty or hidden-only folders do not.
TEST(RegistroDoP11Kit, SoCarregaQuandoHaAlgumRegistro) {
  PastaTemp t;
  const auto vazia = t.caminho() / "vazia";
  const auto oculta = t.caminho() / "oculta";
  const auto comModulo = t.caminho() / "com-modulo";
  for (const auto& p : {vazia, oculta, comModulo}) std::filesystem::create_directories(p);
  std::ofstream(oculta / ".rascunho.module") << "module: x.so\n";
  std::ofstream(comModulo / "opensc.module") << "module: opensc-pkcs11.so\n";
  const std::string ausente = (t.caminho() / "ausente").string();
  using certstore::pkcs11::AnyRegistration;
  EXPECT_FALSE(AnyRegistration({}));
  EXPECT_FALSE(AnyRegistration({ausente, vazia.string(), oculta.string()}));
  EXPECT_TRUE(AnyRegistration({ausente, comModulo.string()}));
  const auto pastas = certstore::pkcs11::RegistryFolders("/home/ana");
  EXPECT_EQ(pastas.back(), "/home/ana/.config/pkcs11/modules");
  EXPECT_EQ(certstore::pkcs11::RegistryFolders("").size(), pastas.size() - 1);
}

}  // namespace
}  // namespace kov::teste
