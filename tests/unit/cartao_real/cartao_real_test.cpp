// The running host on a real card stack: pcscd with the vpcd reader, OpenSC registered for
// p11-kit as Debian registers it, and a CAC card emulated by libcacard in the reader. Each
// case has its own pcscd in its own namespaces (tests/apoio/cartao_virtual), so cases may
// run side by side and the machine's own readers and modules never show up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apoio/cenarios_cartao.h"
#include "apoio/nomes.h"
#include "apoio_caixa_preta.h"
#include "comum/json_leitor.h"
#include "leitor_virtual.h"

namespace kov::caixa {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

// OpenSC takes 4 to 8 characters; the card's PIN is its NSS database's password.
constexpr const char* kPin = "73195286";
constexpr const char* kTokenAusente =
    R"({"ok":false,"erro":"O token ou cartão não foi encontrado. Conecte-o e tente de novo.","codigo":"token_ausente"})";
constexpr const char* kCertificadoSumiu =
    R"({"ok":false,"erro":"O certificado escolhido não está mais neste computador.","codigo":"certificado"})";
// A slow card: every command costs this much. Reading three certificates then takes
// OpenSC about 3.5 s, nearly all of it inside one call.
constexpr int kApduLentoMs = 40;

class CartaoReal : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new std::vector<teste::CertTeste>;
    const char* nomes[] = {"Titular Um do Cartão", "Titular Dois do Cartão", "Titular Três do Cartão"};
    for (int i = 0; i < 3; ++i) {
      teste::Opcoes o;
      o.sujeito = {{"C", "BR"}, {"O", "Empresa de Teste"}, {"CN", nomes[i]}};
      o.chave = teste::chaveFixa(teste::Algoritmo::RSA, 90 + i);
      o.serie = 90 + i;
      o.usoChave = 1 | 2;  // digitalSignature, contentCommitment
      certs_->push_back(teste::emitir(o));
    }
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    leitor_ = std::make_unique<teste::LeitorVirtual>();
    if (!leitor_->indisponivel().empty()) GTEST_SKIP() << leitor_->indisponivel();
    std::ofstream(casa_.raiz() / "pin") << kPin;
  }

  // A card with the first `n` certificates of the suite.
  std::unique_ptr<teste::CartaoVirtual> cartao(int n) const {
    std::vector<const teste::CertTeste*> ids;
    for (int i = 0; i < n; ++i) ids.push_back(&(*certs_)[static_cast<std::size_t>(i)]);
    return std::make_unique<teste::CartaoVirtual>(*leitor_, ids, kPin);
  }

  // `programa` as the browser starts it, inside the stack's namespaces.
  Chamada chamada(const char* programa, std::vector<std::pair<std::string, std::string>> extra = {}) const {
    auto argv = leitor_->dentro({programa, std::string(kOrigemExtensao) + "/"});
    Chamada c{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), "", casa_.ambiente()};
    c.ambiente.emplace_back("KOV_TESTE_PIN", (casa_.raiz() / "pin").string());
    for (auto& e : extra) c.ambiente.push_back(std::move(e));
    return c;
  }

  Fim servir(const char* programa, const std::vector<std::string>& corpos,
             std::vector<std::pair<std::string, std::string>> extra = {}) {
    Chamada c = chamada(programa, std::move(extra));
    for (const auto& b : corpos) c.entrada += quadro(b);
    Fim f = rodar(c);
    EXPECT_FALSE(f.estourou);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.erro, "");
    return f;
  }

  static std::string id(int i) { return impressaoDe((*certs_)[static_cast<std::size_t>(i)].der); }
  static std::string certB64(int i) { return b64De((*certs_)[static_cast<std::size_t>(i)].der); }

  // The "dados" of a successful answer; nothing for any other answer.
  static std::optional<json::Valor> dadosDe(const std::string& resposta) {
    auto v = json::ler(resposta);
    const json::Valor* d = v ? v->membro("dados") : nullptr;
    if (d == nullptr) return std::nullopt;
    return *d;
  }

  // Fingerprints in a listing answer.
  static std::vector<std::string> listados(const std::string& resposta) {
    std::vector<std::string> r;
    auto d = dadosDe(resposta);
    const json::Valor* l = d ? d->membro("certificados") : nullptr;
    if (l == nullptr) return r;
    for (const auto& c : l->itens) {
      if (const json::Valor* i = c.membro("id")) r.push_back(i->texto);
    }
    return r;
  }

  std::vector<std::string> tiposDeDialogo() const {
    std::vector<std::string> r;
    for (const auto& d : lerDialogos(casa_.dialogos())) r.push_back(d.tipo());
    return r;
  }

  static std::string pedidoDeLote(int identidade, const std::vector<Bytes>& digests) {
    std::string dados = R"({"id":")" + id(identidade) + R"(","itens":[)";
    for (std::size_t i = 0; i < digests.size(); ++i) {
      if (i > 0) dados += ",";
      dados += R"({"hash_b64":")" + b64De(digests[i]) + R"(","documento":"d.pdf"})";
    }
    return pedido("assinar_lote", dados + "]}");
  }

  static std::vector<Bytes> documentos(int n) {
    std::vector<Bytes> r;
    for (int i = 0; i < n; ++i) r.push_back(teste::sha256("documento " + std::to_string(i)));
    return r;
  }

  static std::vector<teste::CertTeste>* certs_;
  Casa casa_;
  std::unique_ptr<teste::LeitorVirtual> leitor_;
};

std::vector<teste::CertTeste>* CartaoReal::certs_ = nullptr;

// ---------------------------------------------------------------- listing

struct CasoListagem {
  const char* nome;
  int certificados;
  int atrasoApduMs;
};

class ListagemNoCartao : public CartaoReal, public testing::WithParamInterface<CasoListagem> {};

// Every certificate of the card, as A3, from the shipped executable; the slow card too.
TEST_P(ListagemNoCartao, TodosOsCertificadosComoA3) {
  const CasoListagem& k = GetParam();
  auto c = cartao(k.certificados);
  ASSERT_TRUE(c->inserir({.atrasoApduMs = k.atrasoApduMs}));
  Fim f = servir(kAssinador, {pedido("listar")});
  auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 1u);
  auto dados = dadosDe(r[0]);
  ASSERT_TRUE(dados) << r[0];
  const json::Valor* lista = dados->membro("certificados");
  ASSERT_NE(lista, nullptr) << r[0];
  std::vector<std::string> esperados, vistos;
  for (int i = 0; i < k.certificados; ++i) esperados.push_back(id(i));
  for (const auto& item : lista->itens) {
    ASSERT_NE(item.membro("id"), nullptr) << r[0];
    vistos.push_back(item.membro("id")->texto);
    ASSERT_NE(item.membro("tipo"), nullptr) << r[0];
    EXPECT_EQ(item.membro("tipo")->texto, "A3") << r[0];
  }
  std::sort(esperados.begin(), esperados.end());
  std::sort(vistos.begin(), vistos.end());
  EXPECT_EQ(vistos, esperados) << r[0];
}

INSTANTIATE_TEST_SUITE_P(Cartao, ListagemNoCartao,
                         testing::Values(CasoListagem{"um_certificado", 1, 0},
                                         CasoListagem{"tres_certificados_cartao_lento", 3, kApduLentoMs}),
                         NomeDoCaso());

// ---------------------------------------------------------------- signing

using CasoAssinatura = teste::CenarioCartao;

// The scenarios of the shared table (tests/apoio/cenarios_cartao.cpp) this stack plays,
// those that `escolher` takes.
template <class Filtro>
std::vector<teste::CenarioCartao> cenariosReais(Filtro escolher) {
  auto v = teste::cenariosCartao(teste::kNoCartaoReal);
  std::erase_if(v, [&](const teste::CenarioCartao& c) { return !escolher(c); });
  return v;
}

class AssinaturaNoCartao : public CartaoReal, public testing::WithParamInterface<CasoAssinatura> {};

// With the second of three keys: confirmation, one PIN entry, one login on the card, and
// every signature checked against that certificate.
TEST_P(AssinaturaNoCartao, CadaAssinaturaConfere) {
  const CasoAssinatura& k = GetParam();
  auto c = cartao(3);
  ASSERT_TRUE(c->inserir());
  const auto digests = documentos(k.documentos);
  const std::string corpo =
      k.documentos == 1 ? pedido("assinar", R"({"id":")" + id(1) + R"(","hash_b64":")" + b64De(digests[0]) +
                                                R"(","documento":"d.pdf"})")
                        : pedidoDeLote(1, digests);
  Fim f = servir(kAssinadorTeste, {corpo});
  auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 1u);
  auto dados = dadosDe(r[0]);
  ASSERT_TRUE(dados) << r[0];
  ASSERT_NE(dados->membro("certificado_b64"), nullptr) << r[0];
  EXPECT_EQ(dados->membro("certificado_b64")->texto, certB64(1));
  std::vector<std::string> assinaturas;
  if (k.documentos == 1) {
    ASSERT_NE(dados->membro("assinatura_b64"), nullptr) << r[0];
    assinaturas.push_back(dados->membro("assinatura_b64")->texto);
  } else {
    ASSERT_NE(dados->membro("assinaturas_b64"), nullptr) << r[0];
    for (const auto& a : dados->membro("assinaturas_b64")->itens) assinaturas.push_back(a.texto);
  }
  ASSERT_EQ(assinaturas.size(), digests.size());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    EXPECT_TRUE(assinaturaConfere(certB64(1), digests[i], assinaturas[i])) << "item " << i + 1;
  }
  EXPECT_EQ(tiposDeDialogo(), (std::vector<std::string>{"--question", "--entry"}));
  EXPECT_EQ(c->contar("pin certo"), 1);
  EXPECT_EQ(c->contar("pin errado"), 0);
  EXPECT_EQ(c->contar("assinatura"), k.documentos);
}

INSTANTIATE_TEST_SUITE_P(Cartao, AssinaturaNoCartao, testing::ValuesIn(cenariosReais([](const auto& c) {
                           return c.codigo[0] == 0;
                         })),
                         NomeDoCaso());

using CasoPinErrado = teste::CenarioCartao;

class PinErrado : public CartaoReal, public testing::WithParamInterface<CasoPinErrado> {};

// The card refuses the PIN as a real card does (63Cx, and 6983 once no try is left):
// the person is told which, nothing is signed, and the card saw one wrong try.
TEST_P(PinErrado, NadaAssinado) {
  const CasoPinErrado& k = GetParam();
  auto c = cartao(1);
  ASSERT_TRUE(c->inserir({.tentativas = k.real.tentativas}));
  std::ofstream(casa_.raiz() / "pin") << "11112222";
  Fim f = servir(kAssinadorTeste, {pedido("assinar", R"({"id":")" + id(0) + R"(","hash_b64":")" +
                                                         b64De(teste::sha256("um")) + R"(","documento":"d.pdf"})")});
  auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], respostaDoCartao(k.codigo));
  EXPECT_EQ(tiposDeDialogo(), (std::vector<std::string>{"--question", "--entry"}));
  EXPECT_EQ(c->contar("pin errado"), 1);
  EXPECT_EQ(c->contar("assinatura"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cartao, PinErrado,
                         testing::ValuesIn(cenariosReais([](const auto& c) { return c.real.pinErrado; })),
                         NomeDoCaso());

// ---------------------------------------------------------------- the card pulled out

// Pulled in the middle of a batch: the card is reported missing, not the signature as
// failed, and none of the signatures made is given out.
TEST_F(CartaoReal, RetiradoNoMeioDoLote) {
  const teste::CenarioCartao& k = teste::cenarioCartao("retirado_no_meio_do_lote");
  const int naAssinatura = k.real.retirarNaAssinatura;
  ASSERT_LT(naAssinatura, k.documentos) << "the card must go before the batch ends";
  auto c = cartao(1);
  ASSERT_TRUE(c->inserir({.retirarNaAssinatura = naAssinatura}));
  Fim f = servir(kAssinadorTeste, {pedidoDeLote(0, documentos(k.documentos))});
  auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], respostaDoCartao(k.codigo));
  EXPECT_EQ(tiposDeDialogo(), dialogosDoCartao(k.dialogosPin, k.avisos));
  EXPECT_EQ(c->contar("assinatura"), naAssinatura - 1);
  EXPECT_EQ(c->contar("retirado na assinatura " + std::to_string(naAssinatura)), 1);
}

struct CasoRetirada {
  const char* nome;
  bool naConfirmacao;  ///< pulled while the confirmation is open; otherwise before the request
  const char* resposta;
  std::vector<std::string> dialogos;
};

class RetiradoDepoisDeListar : public CartaoReal, public testing::WithParamInterface<CasoRetirada> {};

// Listed, then pulled out before the signature: no PIN is asked for a card that is not
// there, and the answer says what happened.
TEST_P(RetiradoDepoisDeListar, SemPedidoDePin) {
  const CasoRetirada& k = GetParam();
  auto c = cartao(1);
  ASSERT_TRUE(c->inserir());
  const auto pids = casa_.raiz() / "pids";
  const auto sinal = casa_.raiz() / "retirado";
  // The confirmation stays open until pcscd has seen the card go.
  Sessao s(chamada(kAssinadorTeste, {{"KOV_TESTE_PID", pids.string()}, {"KOV_TESTE_SINAL", sinal.string()}}));
  const std::string lista = s.pedir(pedido("listar"));
  const auto ids = listados(lista);
  ASSERT_NE(std::find(ids.begin(), ids.end(), id(0)), ids.end()) << lista;

  const std::string assinar =
      pedido("assinar", R"({"id":")" + id(0) + R"(","hash_b64":")" + b64De(teste::sha256("um")) +
                            R"(","documento":"d.pdf"})");
  std::string resposta;
  if (k.naConfirmacao) {
    std::thread t([&] { resposta = s.pedir(assinar); });
    const bool aberta = esperarPid(pids, std::chrono::seconds(30)) > 0;
    const bool retirado = c->retirar();
    std::ofstream(sinal).flush();
    t.join();
    ASSERT_TRUE(aberta);
    ASSERT_TRUE(retirado);
  } else {
    ASSERT_TRUE(c->retirar());
    std::ofstream(sinal).flush();
    resposta = s.pedir(assinar);
  }
  EXPECT_EQ(resposta, k.resposta);
  EXPECT_EQ(tiposDeDialogo(), k.dialogos);
  EXPECT_EQ(c->contar("pin"), 0);
  EXPECT_EQ(s.terminar(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cartao, RetiradoDepoisDeListar,
    testing::Values(
        // The host looks the certificate up again for each request: it is no longer there.
        CasoRetirada{"antes_do_pedido", false, kCertificadoSumiu, {}},
        CasoRetirada{"com_a_confirmacao_aberta", true, kTokenAusente, {"--question"}}),
    NomeDoCaso());

// ---------------------------------------------------------------- plugged in while serving

// The same host process: no card, then the card put in, then pulled out again.
TEST_F(CartaoReal, InseridoERetiradoComOHostServindo) {
  auto c = cartao(1);
  Sessao s(chamada(kAssinador));
  const std::string antes = s.pedir(pedido("listar"));
  ASSERT_NE(antes.find(R"("ok":true)"), std::string::npos) << antes;
  EXPECT_EQ(listados(antes), std::vector<std::string>{}) << antes;

  ASSERT_TRUE(c->inserir());
  const std::string inserido = s.pedir(pedido("listar"));
  EXPECT_EQ(listados(inserido), std::vector<std::string>{id(0)}) << inserido;

  ASSERT_TRUE(c->retirar());
  const std::string retirado = s.pedir(pedido("listar"));
  ASSERT_NE(retirado.find(R"("ok":true)"), std::string::npos) << retirado;
  EXPECT_EQ(listados(retirado), std::vector<std::string>{}) << retirado;
  EXPECT_EQ(s.terminar(), 0);
}

}  // namespace
}  // namespace kov::caixa
