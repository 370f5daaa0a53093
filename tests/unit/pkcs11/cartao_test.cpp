// The store against cards as they really behave (the card-behaviour module of tests/apoio):
// keys that want the PIN at every signature, PIN pads, try counters, PIN length rules,
// cards pulled out or swapped, picky buffers, and modules that hang.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apoio/cartao_teste.h"
#include "apoio/cenarios_cartao.h"
#include "apoio_pkcs11.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "servico/classificacao.h"
#include "loja/pedido_pin.h"

namespace kov::teste {
namespace {

using certstore::BatchSigner;
using certstore::Hash;
using certstore::Identity;
using certstore::SignerOpts;
using certstore::pkcs11::PKCS11Store;
using certstore::pkcs11::Settings;
using Clock = std::chrono::steady_clock;

constexpr const char* kAviso = "abre KOV Assinador|Digite o PIN no teclado do leitor do cartão.";

std::vector<Bytes> digestsDe(int n) {
  std::vector<Bytes> r;
  for (int i = 0; i < n; ++i) r.push_back(sha256("documento " + std::to_string(i)));
  return r;
}

double segundosDesde(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class Cartao : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert_ = new CertTeste(emitir([] {
      Opcoes o;
      o.sujeito = {{"CN", "Titular do Cartão"}};
      o.chave = chaveFixa(Algoritmo::RSA, 7);
      o.serie = 70;
      return o;
    }())); }
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }

  void SetUp() override {
    cartao = std::make_unique<CartaoTeste>(pasta.caminho());
    cartao->identidade(*cert_, "c1");
    cartao->opcao("rotulo", "Cartao KOV");
    cartao->opcao("pin", "1234");
    dialogo.estado = [this] { return std::to_string(cartao->contar("C_Login")); };
  }

  Settings ajustes(const std::string& banco = "") {
    Settings s;
    s.registeredModules = false;
    s.modulePaths = {cartao->biblioteca().string()};
    s.databaseDir = banco;
    s.pins = std::make_shared<kov::PedidoPin>(dialogo);
    return s;
  }

  // The one identity of the card.
  static std::shared_ptr<Identity> doCartao(PKCS11Store& st) {
    auto ids = st.Identities();
    if (!ids) {
      ADD_FAILURE() << ids.error()->Error();
      return nullptr;
    }
    for (auto& id : *ids) {
      if ((*id->Certificate())->Raw() == cert_->der) return id;
    }
    return nullptr;
  }

  static Resultado<std::vector<Bytes>> assinar(Identity& id, const std::vector<Bytes>& digests) {
    return dynamic_cast<BatchSigner&>(id).SignMany(digests, SignerOpts{Hash::SHA256});
  }

  static CertTeste* cert_;
  PastaTemp pasta;
  std::unique_ptr<CartaoTeste> cartao;
  DialogoFalso dialogo;
};

CertTeste* Cartao::cert_ = nullptr;

using Caso = CenarioCartao;

class Comportamento : public Cartao, public ::testing::WithParamInterface<Caso> {};

TEST_P(Comportamento, CodigoDialogosEChamadas) {
  const Caso& k = GetParam();
  for (const auto& [n, v] : k.opcoes) cartao->opcao(n, v);
  for (const auto& p : k.pins) dialogo.digitar(p);
  PKCS11Store st(ajustes());
  auto id = doCartao(st);
  ASSERT_TRUE(id);
  cartao->limparRegistro();
  const auto digests = digestsDe(k.documentos);
  auto r = assinar(*id, digests);
  if (k.codigo[0] == 0) {
    ASSERT_TRUE(r) << r.error()->Error();
    ASSERT_EQ(r->size(), digests.size());
    for (std::size_t i = 0; i < digests.size(); ++i) {
      EXPECT_TRUE(verificar(cert_->cert->ChavePublica(), digests[i], (*r)[i])) << "documento " << i + 1;
    }
  } else {
    ASSERT_FALSE(r) << "signed although the card should refuse";
    EXPECT_EQ(erroDeAssinatura(r.error()).Codigo, k.codigo) << r.error()->Error();
    EXPECT_NE(r.error()->Error().find(k.textoDoErro), std::string::npos) << r.error()->Error();
  }
  EXPECT_EQ(static_cast<int>(dialogo.pedidos.size()), k.dialogosPin);
  if (k.textoNoPedido[0] != 0 && !dialogo.pedidos.empty()) {
    EXPECT_NE(dialogo.pedidos[0].second.find(k.textoNoPedido), std::string::npos) << dialogo.pedidos[0].second;
  }
  EXPECT_EQ(cartao->contar("C_Login 1"), k.loginsUsuario);
  EXPECT_EQ(cartao->contar("C_Login 2"), k.loginsContexto);
  // Every notice opens before its login starts and closes after it returned.
  ASSERT_EQ(static_cast<int>(dialogo.avisos.size()), 2 * k.avisos);
  for (int i = 0; i < k.avisos; ++i) {
    EXPECT_EQ(dialogo.avisos[2 * i], std::string(kAviso) + " " + std::to_string(i));
    EXPECT_EQ(dialogo.avisos[2 * i + 1], "fecha " + std::to_string(i + 1));
  }
}

// The scenarios shared with the host's layers (tests/apoio/cenarios_cartao.cpp).
INSTANTIATE_TEST_SUITE_P(Cartoes, Comportamento, ::testing::ValuesIn(cenariosCartao(kNoModulo)),
                         [](const auto& i) { return std::string(i.param.nome); });

// The counter really counts down: warnings on the way, then locked without a dialog.
TEST_F(Cartao, TentativasErradasBloqueiam) {
  cartao->opcao("tentativas", "3");
  struct Passo {
    const char* pin;
    const char* codigo;
    const char* aviso;  // part of the dialog text; nullptr: no dialog at all
  };
  const Passo passos[] = {
      {"0000", "pin_incorreto", "para assinar."},
      {"0000", "pin_incorreto", "restam poucas tentativas"},
      {"0000", "pin_incorreto", "última tentativa"},
      {"1234", "pin_bloqueado", nullptr},
  };
  PKCS11Store st(ajustes());
  for (const Passo& p : passos) {
    SCOPED_TRACE(p.codigo + std::string(" ") + (p.aviso ? p.aviso : "-"));
    dialogo.pedidos.clear();
    dialogo.digitar(p.pin);
    auto id = doCartao(st);
    ASSERT_TRUE(id);
    auto r = assinar(*id, digestsDe(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(erroDeAssinatura(r.error()).Codigo, p.codigo);
    if (p.aviso == nullptr) {
      EXPECT_TRUE(dialogo.pedidos.empty());
    } else {
      ASSERT_EQ(dialogo.pedidos.size(), 1u);
      EXPECT_NE(dialogo.pedidos[0].second.find(p.aviso), std::string::npos) << dialogo.pedidos[0].second;
    }
    dialogo.respostas.clear();
  }
}

// Another card put in the slot between the listing and the signature is not signed with,
// and a card taken out is gone from the next listing, as a new one shows in it.
TEST_F(Cartao, OutroCartaoNoLeitorEHotPlug) {
  cartao->usarPresenca();
  cartao->inserir("SERIE-A");
  PKCS11Store st(ajustes());
  auto id = doCartao(st);
  ASSERT_TRUE(id);
  cartao->inserir("SERIE-B");
  dialogo.digitar("1234");
  auto r = assinar(*id, digestsDe(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(erroDeAssinatura(r.error()).Codigo, "token_ausente");
  EXPECT_TRUE(dialogo.pedidos.empty());
  EXPECT_EQ(cartao->contar("C_Login"), 0);

  cartao->retirar();
  auto sem = st.Identities();
  ASSERT_TRUE(sem);
  EXPECT_TRUE(sem->empty());
  cartao->inserir("SERIE-C");
  auto de_novo = doCartao(st);
  ASSERT_TRUE(de_novo);
  auto ok = assinar(*de_novo, digestsDe(1));
  ASSERT_TRUE(ok) << ok.error()->Error();
}

// A module that hangs never holds the listing past its deadline: the database answers,
// the module is not called again, and the survey names it.
// An identity in the database beside the card, to see that it is listed whatever the card does.
CertTeste titularNoBanco(BancoNSS& banco, long serie) {
  Opcoes o;
  o.sujeito = {{"CN", "Titular do Banco"}};
  o.serie = serie;
  auto c = emitir(o);
  banco.importarIdentidade(c, "banco");
  return c;
}

struct Trava {
  const char* funcao;
};
void PrintTo(const Trava& t, std::ostream* o) { *o << t.funcao; }

class ModuloTravado : public Cartao, public ::testing::WithParamInterface<Trava> {};

TEST_P(ModuloTravado, ListagemNaoEspera) {
  BancoNSS banco;
  auto doBanco = titularNoBanco(banco, 71);
  cartao->opcao(std::string("dormir_") + GetParam().funcao, "-1");
  PKCS11Store st(ajustes(banco.pasta()));

  auto t0 = Clock::now();
  auto ids = st.Identities();
  const double primeira = segundosDesde(t0);
  ASSERT_TRUE(ids);
  EXPECT_LT(primeira, 5.5) << "a call that never returns costs one call limit";
  EXPECT_GE(primeira, 4.9) << "answered before the call limit although the module never returned";
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*(*ids)[0]->Certificate())->Raw(), doBanco.der);

  const auto chamadas = cartao->chamadas();
  t0 = Clock::now();
  auto outra = st.Identities();
  ASSERT_TRUE(outra);
  EXPECT_EQ(outra->size(), 1u);
  EXPECT_LT(segundosDesde(t0), 1.0) << "the hung module was waited for again";
  auto rel = st.Survey();
  EXPECT_EQ(cartao->chamadas(), chamadas) << "the hung module was called again";
  EXPECT_LE(cartao->contar("C_GetSlotList"), 2);
  bool nomeado = false;
  for (const auto& m : rel.modules) {
    if (m.path == cartao->biblioteca().string()) {
      nomeado = m.error.starts_with(std::string("não respondeu em 5 s (") + GetParam().funcao + ")");
    }
  }
  EXPECT_TRUE(nomeado);
}

INSTANTIATE_TEST_SUITE_P(Cartoes, ModuloTravado,
                         ::testing::Values(Trava{"C_Initialize"}, Trava{"C_GetSlotList"}, Trava{"C_FindObjects"}),
                         [](const auto& i) { return std::string(i.param.funcao); });

// A slow module that answers in time is waited for once per call, not twice over.
TEST_F(Cartao, ModuloLentoMasNoPrazo) {
  cartao->opcao("dormir_C_GetSlotList", "600");
  PKCS11Store st(ajustes());
  auto t0 = Clock::now();
  auto id = doCartao(st);
  EXPECT_TRUE(id);
  EXPECT_LT(segundosDesde(t0), 2.9);
  EXPECT_EQ(cartao->contar("C_GetSlotList"), 2);
  EXPECT_TRUE(doCartao(st)) << "a module that answered in time is asked again";
}

// A slow card is not a hung one: every call returns (none takes 2 s), the whole listing
// takes 6 to 8 s, and its certificate is listed, with the databases' ones.
TEST_F(Cartao, CartaoLentoEListado) {
  BancoNSS banco;
  auto doBanco = titularNoBanco(banco, 72);
  for (const char* f : {"dormir_C_Initialize", "dormir_C_GetSlotList", "dormir_C_FindObjects"}) cartao->opcao(f, "1500");
  PKCS11Store st(ajustes(banco.pasta()));
  auto t0 = Clock::now();
  auto ids = st.Identities();
  const double espera = segundosDesde(t0);
  ASSERT_TRUE(ids);
  EXPECT_GE(espera, 6.0);
  EXPECT_LT(espera, 9.0);
  std::vector<Bytes> vistos;
  for (auto& id : *ids) vistos.push_back((*id->Certificate())->Raw());
  EXPECT_EQ(vistos, (std::vector<Bytes>{doBanco.der, cert_->der}));
  auto rel = st.Survey();
  for (const auto& m : rel.modules) {
    if (m.path != cartao->biblioteca().string()) continue;
    EXPECT_EQ(m.error, "");
    EXPECT_EQ(m.certificates, 1);
    EXPECT_GE(m.listingSeconds, 6.0);
  }
}

// A signature that never comes back is answered as a missing token after 10 s, and once
// answered nothing more is signed, even when the card wakes up later.
TEST_F(Cartao, AssinaturaTravadaNaoAssinaDepoisDaResposta) {
  cartao->opcao("dormir_C_Sign", "11500");
  dialogo.digitar("1234");
  PKCS11Store st(ajustes());
  auto id = doCartao(st);
  ASSERT_TRUE(id);
  auto t0 = Clock::now();
  auto r = assinar(*id, digestsDe(3));
  const double espera = segundosDesde(t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(erroDeAssinatura(r.error()).Codigo, "token_ausente");
  EXPECT_GE(espera, 9.9);
  EXPECT_LT(espera, 11.0);
  // A new request while the card is still inside that call does not touch it.
  auto de_novo = assinar(*id, digestsDe(1));
  ASSERT_FALSE(de_novo);
  EXPECT_EQ(erroDeAssinatura(de_novo.error()).Codigo, "token_ausente");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(cartao->contar("C_SignInit"), 1);
  EXPECT_EQ(cartao->contar("C_Sign") - cartao->contar("C_SignInit"), 1);
  EXPECT_EQ(cartao->contar("C_CloseSession"), cartao->contar("C_OpenSession"));
}

// Once the answer has gone out, nothing of that request reaches the person or the card:
// a thread still busy with a slow card shows no PIN dialog and no notice, and makes no
// login and no signature when the card wakes up. A login with a typed PIN is an ordinary
// call with the same 10 s as any other.
struct Lento {
  const char* nome;
  std::vector<std::pair<std::string, std::string>> opcoes;
  int dialogosPin;  ///< PIN dialogs shown before the answer
  int logins;       ///< C_Login calls, all before the answer
};
void PrintTo(const Lento& l, std::ostream* o) { *o << l.nome; }

class CartaoLento : public Cartao, public ::testing::WithParamInterface<Lento> {};

TEST_P(CartaoLento, NadaChegaAoCartaoDepoisDaResposta) {
  const Lento& k = GetParam();
  for (const auto& [n, v] : k.opcoes) cartao->opcao(n, v);
  dialogo.digitar("1234");
  PKCS11Store st(ajustes());
  auto id = doCartao(st);
  ASSERT_TRUE(id);
  cartao->limparRegistro();
  auto t0 = Clock::now();
  auto r = assinar(*id, digestsDe(2));
  const double espera = segundosDesde(t0);
  ASSERT_FALSE(r) << "signed although the card took longer than the limit";
  EXPECT_EQ(erroDeAssinatura(r.error()).Codigo, "token_ausente");
  EXPECT_GE(espera, 9.9);
  EXPECT_LT(espera, 11.0);
  // The card wakes up 12 s after the call began; its thread is given time to go on.
  std::this_thread::sleep_for(std::chrono::milliseconds(12000 - static_cast<int>(espera * 1000) + 1500));
  EXPECT_EQ(static_cast<int>(dialogo.pedidos.size()), k.dialogosPin);
  EXPECT_TRUE(dialogo.avisos.empty());
  EXPECT_EQ(cartao->contar("C_Login"), k.logins);
  EXPECT_EQ(cartao->contar("C_SignInit"), 0);
  EXPECT_EQ(cartao->contar("C_Sign"), 0);
  EXPECT_EQ(cartao->contar("C_CloseSession"), cartao->contar("C_OpenSession"));
}

INSTANTIATE_TEST_SUITE_P(
    Cartoes, CartaoLento,
    ::testing::Values(Lento{"inicio_lento_pin", {{"dormir_C_GetSessionInfo", "12000"}}, 0, 0},
                      Lento{"inicio_lento_teclado", {{"dormir_C_GetSessionInfo", "12000"}, {"teclado", "ok"}}, 0, 0},
                      Lento{"login_lento_com_pin_digitado", {{"dormir_C_Login", "12000"}}, 1, 1}),
    [](const auto& i) { return std::string(i.param.nome); });

// Waiting for the person on the reader's keypad has no deadline.
TEST_F(Cartao, TecladoSemPrazo) {
  cartao->opcao("teclado", "ok");
  cartao->opcao("teclado_ms", "10500");
  PKCS11Store st(ajustes());
  auto id = doCartao(st);
  ASSERT_TRUE(id);
  auto r = assinar(*id, digestsDe(1));
  ASSERT_TRUE(r) << r.error()->Error();
  EXPECT_TRUE(dialogo.pedidos.empty());
}

}  // namespace
}  // namespace kov::teste
