// Token modules run in children: whatever a module does wrong costs only that module.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "apoio_pkcs11.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "loja/pedido_pin.h"
#include "servico/loja.h"

namespace kov::teste {
namespace {

using certstore::pkcs11::ModuleReport;
using certstore::pkcs11::PKCS11Store;
using certstore::pkcs11::Settings;

constexpr const char* kPin = "4321";

CertTeste comNome(const std::string& cn) {
  Opcoes o;
  o.sujeito = {{"CN", cn}};
  return emitir(o);
}

const ModuleReport* relatorioDe(const std::vector<ModuleReport>& ms, const std::string& caminho) {
  for (const auto& m : ms) {
    if (m.path == caminho) return &m;
  }
  return nullptr;
}

// Child processes of `pai` that are still running, by pid.
std::vector<pid_t> filhosDe(pid_t pai) {
  std::vector<pid_t> r;
  const std::string eu = std::to_string(pai);
  DIR* d = ::opendir("/proc");
  while (const dirent* e = d ? ::readdir(d) : nullptr) {
    std::ifstream st(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, nome, estado, pai;
    if (st >> pid >> nome >> estado >> pai && pai == eu && estado != "Z") r.push_back(std::stoi(pid));
  }
  if (d) ::closedir(d);
  return r;
}
int filhosVivos() { return static_cast<int>(filhosDe(::getpid()).size()); }

class ModuloFilho : public ::testing::Test {
 protected:
  SoftHSM hsm;
  BancoNSS banco;
  DialogoFalso dialogo;
  CertTeste a1 = comNome("Titular do A1");
  CertTeste a3 = comNome("Titular do A3");

  void SetUp() override {
    banco.importarIdentidade(a1, "a1");
    hsm.novoToken("Token", kPin);
    hsm.importar("Token", kPin, a3, {0x03});
  }
  Settings ajustes(const std::string& modulo) {
    Settings s;
    s.databaseDir = banco.pasta();
    s.registeredModules = false;
    s.modulePaths = {modulo};
    s.pins = std::make_shared<kov::PedidoPin>(dialogo);
    return s;
  }
};

// A module whose C_Initialize crashes, aborts, exits or never returns: the A1 certificate
// is listed, a second listing in the same store is answered too, and the survey names
// the call and what happened.
TEST_F(ModuloFilho, InicializacaoQueFalhaCustaSoOModulo) {
  struct Caso {
    const char* modulo;
    const char* diagnostico;
  };
  const Caso casos[] = {
      {KOV_MODULO_MAU_SEGV, "C_Initialize: o processo do módulo terminou pelo sinal 11 (SIGSEGV)"},
      {KOV_MODULO_MAU_ABORTA, "C_Initialize: o processo do módulo terminou pelo sinal 6 (SIGABRT)"},
      {KOV_MODULO_MAU_SAI, "C_Initialize: o processo do módulo saiu com o código 3"},
      {KOV_MODULO_MAU_TRAVA, "não respondeu em 5 s (C_Initialize)"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.modulo);
    PKCS11Store st(ajustes(c.modulo));
    for (int vez = 0; vez < 2; ++vez) {
      auto ids = st.Identities();
      ASSERT_TRUE(ids) << ids.error()->Error();
      ASSERT_EQ(ids->size(), 1u);
      auto cert = (*ids)[0]->Certificate();
      ASSERT_TRUE(cert);
      EXPECT_EQ(impressao(**cert), impressao(*a1.cert));
    }
    auto rel = st.Survey();
    const ModuleReport* m = relatorioDe(rel.modules, c.modulo);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->error.find(c.diagnostico), std::string::npos) << m->error;
  }
  EXPECT_EQ(filhosVivos(), 0) << "a module given up leaves no child behind";
}

// A host killed while a module's child sits in a call that never returns takes the child
// with it.
TEST_F(ModuloFilho, FilhoNaoSobreviveAoHost) {
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    PKCS11Store st(ajustes(KOV_MODULO_MAU_TRAVA));
    (void)st.Identities();
    ::_exit(0);
  }
  std::vector<pid_t> netos;
  for (int i = 0; i < 300 && netos.empty(); ++i) {
    ::usleep(10000);
    netos = filhosDe(host);
  }
  ASSERT_EQ(netos.size(), 1u) << "the module's child never started";
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  bool vivo = true;
  for (int i = 0; i < 200 && vivo; ++i) {
    ::usleep(10000);
    std::ifstream st("/proc/" + std::to_string(netos[0]) + "/stat");
    std::string pid, nome, estado;
    vivo = static_cast<bool>(st >> pid >> nome >> estado) && estado != "Z";
  }
  EXPECT_FALSE(vivo) << "the module's child outlived the host";
}

// Whatever a module prints goes nowhere: not to this process's stdout or stderr, and its
// token is listed as usual.
TEST_F(ModuloFilho, ModuloQueEscreveNaoSujaOCanal) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    PKCS11Store st(ajustes(KOV_MODULO_MAU_RUIDOSO));
    auto ids = st.Identities();
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), 2u);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A module that dies in the middle of a signature: the signature fails with an error,
// the process goes on, and the next listing still has the A1 certificate.
TEST_F(ModuloFilho, AssinaturaPorModuloQueMorre) {
  dialogo.respostas = {{RespostaSegredo::Estado::Digitado, kPin}};
  PKCS11Store st(ajustes(KOV_MODULO_MAU_ASSINATURA_CAI));
  auto ids = st.Identities();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  std::shared_ptr<certstore::Identity> doToken;
  for (auto& i : *ids) {
    if (impressao(**i->Certificate()) == impressao(*a3.cert)) doToken = i;
  }
  ASSERT_TRUE(doToken);
  auto signer = doToken->Signer();
  ASSERT_TRUE(signer);
  auto sig = (*signer)->Sign(certstore::SystemRandom(), sha256("x"), certstore::SignerOpts{certstore::Hash::SHA256});
  ASSERT_FALSE(sig);
  EXPECT_NE(sig.error()->Error().find("C_Sign"), std::string::npos) << sig.error()->Error();

  auto depois = st.Identities();
  ASSERT_TRUE(depois);
  ASSERT_EQ(depois->size(), 1u);
  auto rel = st.Survey();
  const ModuleReport* m = relatorioDe(rel.modules, KOV_MODULO_MAU_ASSINATURA_CAI);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m->error.find("C_Sign: o processo do módulo terminou pelo sinal 11 (SIGSEGV)"), std::string::npos) << m->error;
}

// A module given up in the middle of reading a token lets go of it: another module that
// reaches the same token (and had skipped it as taken) lists it in the same listing.
TEST_F(ModuloFilho, ModuloAbandonadoLiberaOToken) {
  auto s = ajustes(KOV_MODULO_MAU_TRAVA_NA_BUSCA);
  // The slow one reads the token after the hanging one has taken it.
  s.modulePaths.push_back(KOV_MODULO_MAU_LENTO);
  PKCS11Store st(s);
  auto ids = st.Identities();
  ASSERT_TRUE(ids);
  std::vector<std::string> vistos;
  for (auto& i : *ids) vistos.push_back(impressao(**i->Certificate()));
  EXPECT_NE(std::find(vistos.begin(), vistos.end(), impressao(*a3.cert)), vistos.end()) << "the token was lost with the hung module";
  EXPECT_EQ(ids->size(), 2u);
  auto rel = st.Survey();
  const ModuleReport* m = relatorioDe(rel.modules, KOV_MODULO_MAU_TRAVA_NA_BUSCA);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m->error.find("não respondeu em 5 s (C_FindObjectsInit)"), std::string::npos) << m->error;
}

// Broken registrations are named in Portuguese, never in the loader's words.
TEST_F(ModuloFilho, RegistroQuebradoEmPortugues) {
  PastaTemp pasta;
  const std::string texto = (pasta.caminho() / "texto.so").string();
  std::ofstream(texto) << "não sou uma biblioteca";
  // A 32-bit ELF header (class 1) is all the loader reads before refusing it.
  const std::string elf32 = (pasta.caminho() / "driver32.so").string();
  {
    std::ofstream f(elf32, std::ios::binary);
    const unsigned char cab[64] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 3, 0, 1};
    f.write(reinterpret_cast<const char*>(cab), sizeof cab);
  }
  struct Caso {
    std::string caminho;
    const char* diagnostico;
  };
  const Caso casos[] = {
      {elf32, "driver de 32 bits: instale o de 64 bits do fabricante"},
      {texto, "não é um módulo PKCS#11"},
      {"/usr/lib/x86_64-linux-gnu/libz.so.1", "não é um módulo PKCS#11 (não tem C_GetFunctionList)"},
      {(pasta.caminho() / "sumiu.so").string(), "arquivo não encontrado"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.caminho);
    PKCS11Store st(ajustes(c.caminho));
    auto ids = st.Identities();
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), 1u);
    auto rel = st.Survey();
    const ModuleReport* m = relatorioDe(rel.modules, c.caminho);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->error.rfind(c.diagnostico, 0), 0u) << m->error;
  }
}

}  // namespace
}  // namespace kov::teste
