// The store over the sources it is given: several NSS databases (Firefox profiles) read
// without being written, modules named in several places loaded once, one token reached
// by two modules read once, and broken registrations that hide nothing else.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "apoio/cartao_teste.h"
#include "apoio_pkcs11.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "loja/pedido_pin.h"

namespace kov::teste {
namespace {

namespace fs = std::filesystem;
using certstore::BatchSigner;
using certstore::Hash;
using certstore::SignerOpts;
using certstore::pkcs11::PKCS11Store;
using certstore::pkcs11::Settings;
using certstore::pkcs11::Source;
using certstore::pkcs11::SourceKind;

CertTeste titular(const std::string& cn, long serie, int chave) {
  Opcoes o;
  o.sujeito = {{"CN", cn}};
  o.serie = serie;
  o.chave = chaveFixa(Algoritmo::RSA, chave);
  return emitir(o);
}

// Every file of a folder with its bytes: what "never written" is checked against.
std::map<std::string, std::string> conteudo(const fs::path& pasta) {
  std::map<std::string, std::string> r;
  for (const auto& e : fs::directory_iterator(pasta)) {
    std::ifstream f(e.path(), std::ios::binary);
    r[e.path().filename().string()] = std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  return r;
}

// Listed certificates (DER) and, per certificate, a signature over one digest verified.
std::vector<Bytes> assinarTodos(const certstore::Result<std::vector<std::shared_ptr<certstore::Identity>>>& ids) {
  EXPECT_TRUE(ids) << (ids ? "" : ids.error()->Error());
  std::vector<Bytes> r;
  if (!ids) return r;
  const Bytes digest = sha256("documento");
  for (auto& id : *ids) {
    auto c = id->Certificate();
    r.push_back((*c)->Raw());
    auto sig = dynamic_cast<BatchSigner&>(*id).SignMany({digest}, SignerOpts{Hash::SHA256});
    EXPECT_TRUE(sig) << (sig ? "" : sig.error()->Error());
    if (sig) {
      EXPECT_TRUE(verificar((*c)->ChavePublica(), digest, sig->front()));
    }
  }
  return r;
}

// ~/.pki/nssdb and three Firefox profiles (one with a password, one broken): each
// certificate once, each signs, and no profile file changes.
TEST(FontesNaLoja, PerfisDoFirefoxSoLeitura) {
  const auto a = titular("Titular do nssdb", 91, 1);
  const auto b = titular("Titular do Firefox", 92, 2);
  const auto c = titular("Titular com Senha", 93, 3);
  BancoNSS nssdb;
  nssdb.importarIdentidade(a, "a");
  BancoNSS perfil;
  perfil.importarIdentidade(b, "b");
  perfil.importarIdentidade(a, "a");  // the same certificate in two databases
  BancoNSS comSenha("senha-perfil");
  comSenha.importarIdentidade(c, "c");
  PastaTemp quebrado;
  std::ofstream(quebrado.caminho() / "cert9.db") << "isto não é sqlite";
  std::ofstream(quebrado.caminho() / "key4.db") << "nem isto";

  const auto antes = conteudo(perfil.pasta());
  const auto antesSenha = conteudo(comSenha.pasta());
  DialogoFalso dialogo;
  dialogo.digitar("senha-perfil");
  Settings s;
  s.databaseDir = nssdb.pasta();
  s.registeredModules = false;
  s.sources = {Source{SourceKind::Database, quebrado.caminho().string(), "Firefox, perfil quebrado", "profiles.ini"},
               Source{SourceKind::Database, perfil.pasta(), "Firefox, perfil default", "profiles.ini"},
               Source{SourceKind::Database, comSenha.pasta(), "Firefox, perfil senha", "profiles.ini"}};
  s.pins = std::make_shared<kov::PedidoPin>(dialogo);
  {
    PKCS11Store st(s);
    EXPECT_EQ(assinarTodos(st.Identities()), (std::vector<Bytes>{a.der, b.der, c.der}));
    EXPECT_EQ(dialogo.pedidos.size(), 1u) << "the profile's password is asked like the database's";
    auto rel = st.Survey();
    ASSERT_EQ(rel.databases.size(), 4u);
    EXPECT_EQ(rel.databases[0].certificates, 1);
    EXPECT_NE(rel.databases[1].error, "") << "the broken profile is named";
    EXPECT_EQ(rel.databases[2].certificates, 2);
    EXPECT_EQ(rel.databases[3].certificates, 1);
  }
  EXPECT_EQ(conteudo(perfil.pasta()), antes) << "a profile was written";
  EXPECT_EQ(conteudo(comSenha.pasta()), antesSenha) << "a profile was written";
}

// Modules named by several registrations and reaching one token twice, among broken ones:
// a file that is gone, a file that is no module, a module whose C_Initialize fails.
TEST(FontesNaLoja, RegistrosRepetidosEQuebrados) {
  const auto cert = titular("Titular do Cartão", 94, 4);
  PastaTemp pasta;
  CartaoTeste cartao(pasta.caminho() / "um");
  cartao.identidade(cert, "c1");
  CartaoTeste outroModulo(pasta.caminho() / "dois", "outro");  // the maker's module for the same card
  outroModulo.identidade(cert, "c1");
  const fs::path atalho = pasta.caminho() / "atalho.so";
  fs::create_symlink(cartao.biblioteca(), atalho);
  const fs::path texto = pasta.caminho() / "libtexto.so";
  std::ofstream(texto) << "não é uma biblioteca";
  const fs::path semConfig = pasta.caminho() / "libsemconfig.so";
  fs::copy_file(kModuloCartao, semConfig);

  Settings s;
  s.registeredModules = false;
  const std::string lista = "~/.pki/nssdb/pkcs11.txt";
  s.sources = {Source{SourceKind::Module, "/nao/existe/libsumiu.so", "Sumiu", lista},
               Source{SourceKind::Module, texto.string(), "Texto", lista},
               Source{SourceKind::Module, cartao.biblioteca().string(), "Cartão", lista},
               Source{SourceKind::Module, semConfig.string(), "Sem configuração", lista},
               Source{SourceKind::Module, atalho.string(), "Cartão de novo", "Firefox, perfil x"},
               Source{SourceKind::Module, outroModulo.biblioteca().string(), "Outro", lista}};
  DialogoFalso dialogo;
  dialogo.digitar("1234");
  s.pins = std::make_shared<kov::PedidoPin>(dialogo);
  PKCS11Store st(s);
  auto ids = st.Identities();
  // The token is read through one module only.
  EXPECT_EQ(cartao.contar("C_FindObjectsInit") + outroModulo.contar("C_FindObjectsInit"), 2)
      << "one search for certificates, one for keys, through one module";
  EXPECT_EQ(assinarTodos(ids), std::vector<Bytes>{cert.der});

  auto rel = st.Survey();
  std::map<std::string, certstore::pkcs11::ModuleReport> porNome;
  for (const auto& m : rel.modules) porNome[m.name] = m;
  EXPECT_EQ(porNome.size(), rel.modules.size()) << "a module reported twice";
  EXPECT_EQ(porNome["Sumiu"].error, "arquivo não encontrado");
  EXPECT_TRUE(porNome["Texto"].error.starts_with("não é um módulo PKCS#11")) << porNome["Texto"].error;
  EXPECT_EQ(porNome["Sem configuração"].error, "C_Initialize: CKR_GENERAL_ERROR");
  EXPECT_EQ(porNome["Cartão"].foundIn, (std::vector<std::string>{lista, "Firefox, perfil x"}));
  EXPECT_FALSE(porNome.contains("Cartão de novo"));
  EXPECT_EQ(cartao.contar("C_Initialize"), 1);
  // The survey says which module showed the token first.
  ASSERT_EQ(porNome["Outro"].tokens.size(), 1u);
  ASSERT_EQ(porNome["Cartão"].tokens.size(), 1u);
  EXPECT_EQ(porNome["Cartão"].tokens[0].sameAs + porNome["Outro"].tokens[0].sameAs, "Cartão");
}

}  // namespace
}  // namespace kov::teste
