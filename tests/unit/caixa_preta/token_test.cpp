// A SoftHSM2 token reached through p11-kit by the running host: listing as A3, signing
// after the confirmation and the PIN entry, wrong and cancelled PINs.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "apoio/nomes.h"
#include "apoio_caixa_preta.h"
#include "comum/json_leitor.h"

namespace kov::caixa {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

// The label names the token in two places the tests check: the listing's provider ("Token KOV
// (token ou cartão)") and the text of the PIN prompt.
constexpr const char* kRotulo = "Token KOV";
// '-' is outside the Base64 alphabet, so the PIN cannot turn up inside a signature by chance.
constexpr const char* kPin = "kov-pin-7319";

// The certificate chain is built once and shared through the static cadeia_. Each test gets its
// own Casa and its own SoftHSM token, with the chain's leaf imported into that token.
class Token : public testing::Test {
 protected:
  // Runs once before any test of the suite. The chain is allocated with new because cadeia_ is a
  // static raw pointer, and TearDownTestSuite frees it and resets it to null.
  static void SetUpTestSuite() {
    teste::Opcoes o;
    o.sujeito = {{"C", "BR"}, {"CN", "Titular do Token"}};
    o.chave = teste::chaveFixa(teste::Algoritmo::RSA, 5);
    o.serie = 20;
    cadeia_ = new teste::Cadeia(teste::novaCadeia(o));
  }
  static void TearDownTestSuite() {
    delete cadeia_;
    cadeia_ = nullptr;
  }

  // Every test starts with a fresh token that uses kPin. pin_ only names a file here; each test
  // writes the PIN it wants typed into that file before calling servir.
  void SetUp() override {
    hsm_.novoToken(kRotulo, kPin);
    hsm_.importar(kRotulo, kPin, cadeia_->folha, Bytes{0x4B, 0x01});
    pin_ = casa_.raiz() / "pin";
  }

  // Works on a copy of the home's environment. SOFTHSM2_CONF is rewritten only if Casa already
  // sets it, since nothing is added when the name is absent. KOV_TESTE_PIN points the runner at
  // the pin_ file.
  std::vector<std::pair<std::string, std::string>> ambiente() const {
    auto a = casa_.ambiente();
    // SoftHSM2 (loaded by p11-kit inside the host) finds this test's tokens through it.
    for (auto& [nome, valor] : a) {
      if (nome == "SOFTHSM2_CONF") valor = (hsm_.pastaTokens().parent_path() / "softhsm2.conf").string();
    }
    a.emplace_back("KOV_TESTE_PIN", pin_.string());
    return a;
  }

  // Frames each body with quadro and concatenates them into standard input in the order given, and
  // passes the extension origin as the only argument. Every call must exit with status 0 and an
  // empty stderr, so refusals and wrong PINs have to come back as framed answers.
  Fim servir(const char* programa, const std::vector<std::string>& corpos,
             std::vector<std::pair<std::string, std::string>> extra = {}) {
    Chamada c{programa, {std::string(kOrigemExtensao) + "/"}, "", ambiente()};
    for (const auto& b : corpos) c.entrada += quadro(b);
    for (auto& e : extra) c.ambiente.push_back(std::move(e));
    Fim f = rodar(c);
    EXPECT_FALSE(f.estourou);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.erro, "");
    return f;
  }

  // The leaf's fingerprint computed by impressaoDe. Requests use it to pick the certificate, and
  // the listing must report the same value.
  static std::string id() { return impressaoDe(cadeia_->folha.der); }

  // Null outside the suite's lifetime; set and cleared only by SetUpTestSuite and
  // TearDownTestSuite.
  static teste::Cadeia* cadeia_;
  Casa casa_;
  teste::SoftHSM hsm_;
  std::filesystem::path pin_;
};

teste::Cadeia* Token::cadeia_ = nullptr;

// Runs the real program rather than the test build, with no dialogs involved, because listing asks
// for nothing.
TEST_F(Token, OProgramaDeVerdadeListaOCertificadoComoA3) {
  Fim f = servir(kAssinador, {pedido("listar")});
  auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 1u);
  auto v = json::ler(r[0]);
  ASSERT_TRUE(v.has_value()) << r[0];
  const json::Valor* dados = v->membro("dados");
  ASSERT_NE(dados, nullptr) << r[0];
  const json::Valor* lista = dados->membro("certificados");
  ASSERT_NE(lista, nullptr) << r[0];
  ASSERT_EQ(lista->itens.size(), 1u) << r[0];
  const json::Valor& item = lista->itens[0];
  ASSERT_NE(item.membro("id"), nullptr);
  EXPECT_EQ(item.membro("id")->texto, id());
  ASSERT_NE(item.membro("tipo"), nullptr);
  EXPECT_EQ(item.membro("tipo")->texto, "A3");
  ASSERT_NE(item.membro("provedor"), nullptr);
  EXPECT_EQ(item.membro("provedor")->texto, std::string(kRotulo) + " (token ou cartão)");
  ASSERT_NE(item.membro("icp_brasil"), nullptr);
  EXPECT_FALSE(item.membro("icp_brasil")->booleano);
  // Only the leaf is on the token and its issuers are nowhere: an empty list, not null.
  EXPECT_NE(r[0].find(R"("cadeia_b64":[])"), std::string::npos) << r[0];
}

struct CasoPin {
  const char* nome;
  bool lote;
  const char* pinDigitado;
  const char* respostaPin;  ///< what the runner does with the PIN entry
  const char* falha;        ///< exact answer; nullptr: signatures expected
};

// Combines the token fixture with a CasoPin parameter, so every case gets a fresh token and home.
class PinDoToken : public Token, public testing::WithParamInterface<CasoPin> {};

TEST_P(PinDoToken, ConfirmacaoDepoisPin) {
  const CasoPin& k = GetParam();
  // The runner types this PIN, reading it through KOV_TESTE_PIN.
  std::ofstream(pin_) << k.pinDigitado;
  // A batch carries three digests so the test can show that one PIN entry covers the whole
  // request.
  const std::vector<Bytes> digests = k.lote ? std::vector<Bytes>{teste::sha256("um"), teste::sha256("dois"),
                                                                 teste::sha256("três")}
                                            : std::vector<Bytes>{teste::sha256("um")};
  std::string dados;
  if (k.lote) {
    // With three digests this builds {"id":"…","itens":[{…},{…},{…}]}. The (i ? "," : "") puts a
    // comma before every item but the first.
    dados = R"({"id":")" + id() + R"(","itens":[)";
    for (std::size_t i = 0; i < digests.size(); ++i) {
      dados += (i ? "," : "") + std::string(R"({"hash_b64":")") + b64De(digests[i]) + R"(","documento":"d.pdf"})";
    }
    dados += "]}";
  } else {
    dados = R"({"id":")" + id() + R"(","hash_b64":")" + b64De(digests[0]) + R"(","documento":"d.pdf"})";
  }
  // The confirmation question is always accepted. KOV_TESTE_RESPOSTA_PIN alone decides what
  // happens at the PIN entry.
  Fim f = servir(kAssinadorTeste, {pedido(k.lote ? "assinar_lote" : "assinar", dados)},
                 {{"KOV_TESTE_RESPOSTA", "confirmar"}, {"KOV_TESTE_RESPOSTA_PIN", k.respostaPin}});
  auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 1u);

  // A failure must match the whole framed answer byte for byte, error code included.
  if (k.falha != nullptr) {
    EXPECT_EQ(r[0], k.falha);
  } else {
    auto v = json::ler(r[0]);
    ASSERT_TRUE(v.has_value()) << r[0];
    const json::Valor* dadosR = v->membro("dados");
    ASSERT_NE(dadosR, nullptr) << r[0];
    const json::Valor* cert = dadosR->membro("certificado_b64");
    ASSERT_NE(cert, nullptr) << r[0];
    std::vector<std::string> assinaturas;
    if (k.lote) {
      const json::Valor* l = dadosR->membro("assinaturas_b64");
      ASSERT_NE(l, nullptr) << r[0];
      for (const auto& a : l->itens) assinaturas.push_back(a.texto);
    } else {
      const json::Valor* a = dadosR->membro("assinatura_b64");
      ASSERT_NE(a, nullptr) << r[0];
      assinaturas.push_back(a->texto);
    }
    // Signatures come back in the order of the digests, and each one is checked against the
    // returned certificate.
    ASSERT_EQ(assinaturas.size(), digests.size());
    for (std::size_t i = 0; i < digests.size(); ++i) {
      EXPECT_TRUE(assinaturaConfere(cert->texto, digests[i], assinaturas[i])) << "item " << i + 1;
    }
  }

  // The confirmation first, then one PIN entry for the whole request, hidden as typed.
  const auto dialogos = lerDialogos(casa_.dialogos());
  // Exactly two dialogs appear even for a batch of three, so the PIN is asked once per request,
  // not once per item.
  ASSERT_EQ(dialogos.size(), 2u);
  EXPECT_EQ(dialogos[0].tipo(), "--question");
  EXPECT_EQ(dialogos[1].tipo(), "--entry");
  EXPECT_TRUE(dialogos[1].tem("--hide-text"));
  std::string texto;
  ASSERT_TRUE(dialogos[1].valor("--text=", &texto));
  EXPECT_TRUE(texto.starts_with("Digite o PIN do token ou cartão \"Token KOV\" para assinar.")) << texto;
  // The typed PIN must not show up in any dialog argument or in the host's output.
  for (const auto& d : dialogos) {
    for (const auto& a : d.args) EXPECT_EQ(a.find(k.pinDigitado), std::string::npos) << "PIN in argv: " << a;
  }
  EXPECT_EQ(f.saida.find(k.pinDigitado), std::string::npos);
}

// Enter in an empty PIN box is asked again (three prompts in all) and never reaches the
// token, where it would cost a try: the token keeps all of its tries afterwards.
TEST_F(Token, PinVazioPerguntaDeNovoENaoGastaTentativa) {
  // The same token is used for all three cases, so any spent try would carry over to the final
  // check below.
  struct Caso {
    const char* nome;
    const char* entradas;  ///< one typed entry per line
    std::size_t pedidosDePin;
    bool assina;
  };
  const Caso casos[] = {
      {"vazio e depois o certo", "\nkov-pin-7319\n", 2, true},
      {"tres vazios", "\n\n\n", 3, false},
      {"vazio e depois cancelado", "\n#cancelar\n", 2, false},
  };
  const Bytes digest = teste::sha256("um");
  const std::string dados = R"({"id":")" + id() + R"(","hash_b64":")" + b64De(digest) + R"(","documento":"d.pdf"})";
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // Names a separate file per case from its index in casos, giving pins-0, pins-1 and pins-2.
    const auto entradas = casa_.raiz() / (std::string("pins-") + std::to_string(&c - casos));
    std::ofstream(entradas) << c.entradas;
    // Clears the dialog log so this case counts only its own dialogs.
    std::filesystem::remove(casa_.dialogos());
    Fim f = servir(kAssinadorTeste, {pedido("assinar", dados)}, {{"KOV_TESTE_PINS", entradas.string()}});
    auto r = quadros(f.saida);
    ASSERT_EQ(r.size(), 1u);
    if (c.assina) {
      EXPECT_TRUE(r[0].starts_with(R"({"ok":true,"dados":{"assinatura_b64":")")) << r[0];
    } else {
      EXPECT_EQ(r[0], R"({"ok":false,"erro":"A digitação do PIN foi cancelada. Nada foi assinado.","codigo":"recusado"})");
    }
    const auto dialogos = lerDialogos(casa_.dialogos());
    // One confirmation plus the PIN prompts. For "tres vazios" that is 1 + 3 = 4 dialogs.
    ASSERT_EQ(dialogos.size(), 1 + c.pedidosDePin);
    for (std::size_t i = 1; i < dialogos.size(); ++i) {
      EXPECT_EQ(dialogos[i].tipo(), "--entry");
      std::string texto;
      ASSERT_TRUE(dialogos[i].valor("--text=", &texto));
      EXPECT_TRUE(texto.starts_with("Digite o PIN do token ou cartão \"Token KOV\" para assinar.")) << texto;
      // The empty-PIN warning is absent from the first prompt and present from the second one on.
      EXPECT_EQ(texto.find("\n\nO PIN não pode ficar vazio.") != std::string::npos, i > 1) << texto;
      EXPECT_EQ(texto.find("tentativas"), std::string::npos) << "a try was spent: " << texto;
    }
  }
  // Had any empty PIN reached the token, it would now warn of few tries left.
  std::ofstream(pin_) << "errado";
  // Clears the log again, so the only dialogs left are this request's confirmation and its PIN
  // prompt.
  std::filesystem::remove(casa_.dialogos());
  servir(kAssinadorTeste, {pedido("assinar", dados)}, {{"KOV_TESTE_RESPOSTA_PIN", "recusar"}});
  const auto dialogos = lerDialogos(casa_.dialogos());
  // The prompt still does not mention tries, which holds only if none of the empty entries above
  // reached the token.
  ASSERT_EQ(dialogos.size(), 2u);
  std::string texto;
  ASSERT_TRUE(dialogos[1].valor("--text=", &texto));
  EXPECT_EQ(texto.find("tentativas"), std::string::npos) << texto;
}

// "indisponivel" (no screen for the PIN entry) gives the same refusal as a cancelled entry.
INSTANTIATE_TEST_SUITE_P(
    Caixa, PinDoToken,
    testing::Values(
        CasoPin{"pin_certo", false, kPin, "confirmar", nullptr},
        CasoPin{"pin_certo_lote_uma_vez", true, kPin, "confirmar", nullptr},
        CasoPin{"pin_errado", false, "kov-pin-0000", "confirmar",
                R"({"ok":false,"erro":"PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado.","codigo":"pin_incorreto"})"},
        CasoPin{"pin_errado_lote", true, "kov-pin-0000", "confirmar",
                R"({"ok":false,"erro":"PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado.","codigo":"pin_incorreto"})"},
        CasoPin{"pin_cancelado", false, kPin, "recusar",
                R"({"ok":false,"erro":"A digitação do PIN foi cancelada. Nada foi assinado.","codigo":"recusado"})"},
        CasoPin{"pin_sem_tela", false, kPin, "indisponivel",
                R"({"ok":false,"erro":"A digitação do PIN foi cancelada. Nada foi assinado.","codigo":"recusado"})"}),
    NomeDoCaso());

// The user's NSS database has a password and holds a copy of the token's certificate
// (without its key). Before login neither shows keys; the token's copy is the one listed
// and signed with, so the person is asked for the token's PIN and the signature is made.
TEST_F(Token, CopiaNoBancoComSenhaNaoEscondeOToken) {
  // The database's password is the same string as the token's PIN.
  teste::BancoNSS banco(kPin);
  banco.importarCertificado(cadeia_->folha, "copia do token");
  casa_.usarBanco(banco.pasta());
  std::ofstream(pin_) << kPin;

  const Bytes digest = teste::sha256("contrato");
  // Both requests go to one run of the host, and their answers come back framed in the same order.
  Fim f = servir(kAssinadorTeste,
                 {pedido("listar"),
                  pedido("assinar", R"({"id":")" + id() + R"(","hash_b64":")" + b64De(digest) +
                                        R"(","documento":"contrato.pdf"})")});
  auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 2u);
  // Uses the x delimiter because the expected text contains )" and would otherwise end the raw
  // string early.
  EXPECT_NE(r[0].find(R"x("provedor":"Token KOV (token ou cartão)")x"), std::string::npos) << r[0];
  // The certificate-only copy in the database must not appear as a second entry.
  EXPECT_EQ(r[0].find("NSS (arquivo)"), std::string::npos) << r[0];
  auto v = json::ler(r[1]);
  ASSERT_TRUE(v.has_value()) << r[1];
  const json::Valor* dados = v->membro("dados");
  ASSERT_NE(dados, nullptr) << r[1];
  ASSERT_NE(dados->membro("assinatura_b64"), nullptr) << r[1];
  EXPECT_TRUE(assinaturaConfere(dados->membro("certificado_b64")->texto, digest, dados->membro("assinatura_b64")->texto));

  const auto dialogos = lerDialogos(casa_.dialogos());
  // Two dialogs: the confirmation, then a prompt naming the token. No separate prompt for the
  // database password appears.
  ASSERT_EQ(dialogos.size(), 2u);
  std::string texto;
  ASSERT_TRUE(dialogos[1].valor("--text=", &texto));
  EXPECT_TRUE(texto.starts_with("Digite o PIN do token ou cartão \"Token KOV\"")) << texto;
}

}  // namespace
}  // namespace kov::caixa
