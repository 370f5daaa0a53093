// The running host with the card-behaviour module registered for p11-kit the way a user's
// module is: keys that want the PIN at every signature, PIN pads, locked and removed cards,
// cards plugged in while it serves, and modules that never return.
//
// As root p11-kit reads only the system's module folder, so there each run happens in a
// private mount namespace where a temporary copy of that folder, holding our module file
// too, stands in for it. The machine's own configuration is never touched.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apoio/cartao_teste.h"
#include "apoio/cenarios_cartao.h"
#include "apoio_caixa_preta.h"
#include "comum/json_leitor.h"

namespace kov::caixa {
namespace {

constexpr const char* kPastaModulos = "/usr/share/p11-kit/modules";
constexpr const char* kPin = "kov-pin-5821";
using Clock = std::chrono::steady_clock;

bool comoRoot() { return ::geteuid() == 0; }

// Whether this machine lets us make a private mount namespace (containers may not).
bool namespacePrivado() {
  static const bool pode = teste::executar({"unshare", "-m", "true"}) == 0;
  return pode;
}

class CartaoNoHost : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    teste::Opcoes o;
    o.sujeito = {{"C", "BR"}, {"CN", "Titular do Cartão"}};
    o.chave = teste::chaveFixa(teste::Algoritmo::RSA, 8);
    o.serie = 80;
    cert_ = new teste::CertTeste(teste::emitir(o));
  }
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }

  void SetUp() override {
    if (comoRoot() && !namespacePrivado()) GTEST_SKIP() << "no private mount namespace here (unshare -m)";
    cartao_ = std::make_unique<teste::CartaoTeste>(casa_.raiz() / "cartao");
    cartao_->identidade(*cert_, "c1");
    cartao_->opcao("rotulo", "Cartao KOV");
    cartao_->opcao("pin", kPin);
    // Registered as a user registers a module: a file in their own p11-kit folder...
    const std::string registro = "module: " + cartao_->biblioteca().string() + "\n";
    auto deUsuario = casa_.home() / ".config" / "pkcs11" / "modules";
    std::filesystem::create_directories(deUsuario);
    std::ofstream(deUsuario / "kov-cartao.module") << registro;
    // ...and, for root, in a copy of the system's folder that only our runs see.
    if (comoRoot()) {
      modulos_ = casa_.raiz() / "p11-kit-modules";
      std::filesystem::create_directories(modulos_);
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(kPastaModulos, ec)) {
        std::filesystem::copy(e.path(), modulos_ / e.path().filename(), ec);
      }
      std::ofstream(modulos_ / "kov-cartao.module") << registro;
    }
    std::ofstream(casa_.raiz() / "pin") << kPin;
  }

  // The program and arguments that run `programa` as the host, inside the namespace when root.
  std::pair<std::string, std::vector<std::string>> comando(const char* programa) const {
    const std::string origem = std::string(kOrigemExtensao) + "/";
    if (!comoRoot()) return {programa, {origem}};
    return {"/usr/bin/unshare",
            {"-m", "/bin/sh", "-c", "mount --bind \"$0\" " + std::string(kPastaModulos) + " && exec \"$@\"",
             modulos_.string(), programa, origem}};
  }

  std::vector<std::pair<std::string, std::string>> ambiente() const {
    auto a = casa_.ambiente();
    a.emplace_back("KOV_TESTE_PIN", (casa_.raiz() / "pin").string());
    return a;
  }

  Fim servir(const char* programa, const std::vector<std::string>& corpos,
             std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto [prog, args] = comando(programa);
    Chamada c{prog, args, "", ambiente()};
    for (const auto& b : corpos) c.entrada += quadro(b);
    for (auto& e : extra) c.ambiente.push_back(std::move(e));
    Fim f = rodar(c);
    EXPECT_FALSE(f.estourou);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.erro, "");
    return f;
  }

  static std::string id() { return impressaoDe(cert_->der); }

  // Fingerprints in a listing answer.
  static std::vector<std::string> listados(const std::string& resposta) {
    std::vector<std::string> r;
    auto v = json::ler(resposta);
    if (!v) return r;
    const json::Valor* d = v->membro("dados");
    const json::Valor* l = d ? d->membro("certificados") : nullptr;
    if (l == nullptr) return r;
    for (const auto& c : l->itens) {
      if (const json::Valor* i = c.membro("id")) r.push_back(i->texto);
    }
    return r;
  }

  static teste::CertTeste* cert_;
  Casa casa_;
  std::unique_ptr<teste::CartaoTeste> cartao_;
  std::filesystem::path modulos_;
};

teste::CertTeste* CartaoNoHost::cert_ = nullptr;

// ---------------------------------------------------------------- modules that never return

struct Trava {
  const char* funcao;
  bool cartaoListado;  // the hang is past the listing
};
void PrintTo(const Trava& t, std::ostream* o) { *o << t.funcao; }

class ModuloQueNuncaVolta : public CartaoNoHost, public testing::WithParamInterface<Trava> {};

// A call that never returns costs one call limit (5 s), then the answer comes with the
// certificates of the user's database; the process still ends when its input does.
TEST_P(ModuloQueNuncaVolta, ListarRespondeEmCincoSegundos) {
  const BancoDeTeste& banco = BancoDeTeste::unico();
  casa_.usarBanco(banco.banco.pasta());
  cartao_->opcao(std::string("dormir_") + GetParam().funcao, "-1");
  auto [prog, args] = comando(kAssinador);
  const auto t0 = Clock::now();
  Sessao s(Chamada{prog, args, "", ambiente()});
  const std::string r = s.pedir(pedido("listar"));
  const double segundos = std::chrono::duration<double>(Clock::now() - t0).count();
  // One call limit (5 s), plus starting the process and reading the database, on a busy
  // machine and in the sanitizer build.
  EXPECT_LT(segundos, GetParam().cartaoListado ? 3.0 : 7.0);
  const auto ids = listados(r);
  EXPECT_NE(std::find(ids.begin(), ids.end(), impressaoDe(banco.cadeia.folha.der)), ids.end()) << r;
  EXPECT_EQ(std::find(ids.begin(), ids.end(), id()) != ids.end(), GetParam().cartaoListado) << r;
  EXPECT_EQ(s.terminar(), 0);
}

INSTANTIATE_TEST_SUITE_P(Caixa, ModuloQueNuncaVolta,
                         testing::Values(Trava{"C_Initialize", false}, Trava{"C_GetSlotList", false},
                                         Trava{"C_FindObjects", false}, Trava{"C_Sign", true}),
                         [](const auto& i) { return std::string(i.param.funcao); });

// The diagnostics name the module that did not answer.
TEST_F(CartaoNoHost, DiagnosticoNomeiaOModuloTravado) {
  cartao_->opcao("dormir_C_GetSlotList", "-1");
  auto [prog, args] = comando(kAssinador);
  args.back() = "diagnostico";
  Fim f = rodar(Chamada{prog, args, "", ambiente()});
  EXPECT_FALSE(f.estourou);
  EXPECT_EQ(f.status, 0);
  const std::string linha = cartao_->biblioteca().string();
  auto p = f.saida.find(linha);
  ASSERT_NE(p, std::string::npos) << f.saida;
  EXPECT_NE(f.saida.find("não respondeu em 5 s (C_GetSlotList)", p), std::string::npos) << f.saida;
}

// ---------------------------------------------------------------- signing

using CasoAssinatura = teste::CenarioCartao;

class AssinaturaNoCartao : public CartaoNoHost, public testing::WithParamInterface<CasoAssinatura> {};

TEST_P(AssinaturaNoCartao, RespostaDialogosEChamadas) {
  const CasoAssinatura& k = GetParam();
  for (const auto& [n, v] : k.opcoes) cartao_->opcao(n, v);
  const bool umDocumento = std::string_view(k.pedidoNoHospedeiro) == "assinar";
  ASSERT_TRUE(!umDocumento || k.documentos == 1) << "\"assinar\" takes one document";
  std::vector<Bytes> digests;
  std::string lote = R"({"id":")" + id() + R"(","itens":[)";
  for (int i = 0; i < k.documentos; ++i) {
    digests.push_back(teste::sha256("doc " + std::to_string(i)));
    lote += (i ? "," : "") + std::string(R"({"hash_b64":")") + b64De(digests.back()) + R"(","documento":"d.pdf"})";
  }
  const std::string dados =
      umDocumento ? R"({"id":")" + id() + R"(","hash_b64":")" + b64De(digests[0]) + R"(","documento":"d.pdf"})"
                  : lote + "]}";
  Fim f = servir(kAssinadorTeste, {pedido(k.pedidoNoHospedeiro, dados)}, {{"KOV_TESTE_RESPOSTA", "confirmar"}});
  auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 1u);
  if (k.codigo[0] != 0) {
    EXPECT_EQ(r[0], respostaDoCartao(k.codigo));
  } else {
    auto v = json::ler(r[0]);
    ASSERT_TRUE(v.has_value()) << r[0];
    const json::Valor* d = v->membro("dados");
    ASSERT_NE(d, nullptr) << r[0];
    std::vector<std::string> assinaturas;
    if (umDocumento) {
      const json::Valor* a = d->membro("assinatura_b64");
      ASSERT_NE(a, nullptr) << r[0];
      assinaturas.push_back(a->texto);
    } else {
      const json::Valor* l = d->membro("assinaturas_b64");
      ASSERT_NE(l, nullptr) << r[0];
      for (const auto& a : l->itens) assinaturas.push_back(a.texto);
    }
    ASSERT_EQ(assinaturas.size(), digests.size()) << r[0];
    const std::string cert = b64De(cert_->der);
    for (std::size_t i = 0; i < digests.size(); ++i) {
      EXPECT_TRUE(assinaturaConfere(cert, digests[i], assinaturas[i])) << "item " << i + 1;
    }
  }
  std::vector<std::string> tipos;
  const auto dialogos = lerDialogos(casa_.dialogos());
  for (const auto& d : dialogos) tipos.push_back(d.tipo());
  EXPECT_EQ(tipos, dialogosDoCartao(k.dialogosPin, k.avisos));
  for (const auto& d : dialogos) {
    if (d.tipo() == "--entry" && k.textoNoPedido[0] != 0) {
      // The PIN dialog carries the card's warnings about its try counter.
      std::string texto;
      ASSERT_TRUE(d.valor("--text=", &texto));
      EXPECT_NE(texto.find(k.textoNoPedido), std::string::npos) << texto;
    }
    if (d.tipo() != "--info") continue;
    std::string titulo, texto;
    EXPECT_TRUE(d.valor("--title=", &titulo));
    EXPECT_TRUE(d.valor("--text=", &texto));
    EXPECT_EQ(titulo, "KOV Assinador");
    EXPECT_EQ(texto, "Digite o PIN no teclado do leitor do cartão.");
  }
  EXPECT_EQ(cartao_->contar("C_Login 2"), k.loginsContexto);
}

// The scenarios shared with the store's and the real card's layers
// (tests/apoio/cenarios_cartao.cpp).
INSTANTIATE_TEST_SUITE_P(Caixa, AssinaturaNoCartao, testing::ValuesIn(teste::cenariosCartao(teste::kNoHospedeiro)),
                         [](const auto& i) { return std::string(i.param.nome); });

// The browser gone in the middle of a request, while the reader waits for its keypad or
// while the card signs the first of a batch: the notice closes, nothing more reaches the
// card (the PIN typed afterwards signs nothing; the rest of the batch is not signed), and
// the host ends quietly at once.
struct Sumico {
  const char* nome;
  std::vector<std::pair<std::string, std::string>> opcoes;
  int documentos;
  const char* emCurso;  ///< the call the card is in when the browser goes (as in its log)
  int assinaturas;      ///< C_Sign calls the card sees in all
};
void PrintTo(const Sumico& k, std::ostream* o) { *o << k.nome; }

class NavegadorSumiu : public CartaoNoHost, public testing::WithParamInterface<Sumico> {};

TEST_P(NavegadorSumiu, NadaMaisChegaAoCartaoEOHostTermina) {
  const Sumico& k = GetParam();
  for (const auto& [n, v] : k.opcoes) cartao_->opcao(n, v);
  auto [prog, args] = comando(kAssinadorTeste);
  Chamada c{prog, args, "", ambiente()};
  const auto pids = casa_.raiz() / "pids";
  c.ambiente.emplace_back("KOV_TESTE_PID", pids.string());
  c.ambiente.emplace_back("KOV_TESTE_ESPERA_AVISO", "60");
  std::string dados = R"({"id":")" + id() + R"(","itens":[)";
  for (int i = 0; i < k.documentos; ++i) {
    dados += (i ? "," : "") + std::string(R"({"hash_b64":")") + b64De(teste::sha256("doc " + std::to_string(i))) +
             R"(","documento":"d.pdf"})";
  }
  c.entrada = quadro(pedido("assinar_lote", dados + "]}"));
  auto vezes = [this](const std::string& chamada) {
    const auto todas = cartao_->chamadas();
    return std::count(todas.begin(), todas.end(), chamada);
  };
  Hospedeiro h(c);
  for (int i = 0; i < 2000 && vezes(k.emCurso) == 0; ++i) ::usleep(10000);
  ASSERT_EQ(vezes(k.emCurso), 1) << "the card never got to " << k.emCurso;
  std::vector<pid_t> dialogos;
  for (int i = 0; i < 500 && dialogos.size() < 2; ++i) {
    ::usleep(10000);
    dialogos.clear();
    std::ifstream f(pids);
    for (pid_t p; f >> p;) dialogos.push_back(p);
  }
  ASSERT_EQ(dialogos.size(), 2u) << "confirmation, then the PIN dialog or the keypad notice";

  h.fecharLeitorDaSaida();
  h.fecharEntrada();
  const auto t0 = Clock::now();
  EXPECT_EQ(h.esperar(std::chrono::seconds(20)), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500)) << "the host waited for the card";
  for (int i = 0; i < 300 && vivo(dialogos[1]); ++i) ::usleep(10000);
  EXPECT_FALSE(vivo(dialogos[1])) << "the notice outlived the request";
  EXPECT_EQ(vezes("C_Sign"), k.assinaturas);
  EXPECT_EQ(vezes("C_CloseSession"), vezes("C_OpenSession")) << "the card's session was left open";
}

INSTANTIATE_TEST_SUITE_P(
    Caixa, NavegadorSumiu,
    testing::Values(Sumico{"no_teclado", {{"teclado", "ok"}, {"teclado_ms", "4000"}}, 1, "C_Login 1 teclado", 0},
                    Sumico{"no_meio_do_lote", {{"dormir_C_Sign", "1000"}}, 3, "C_Sign", 1}),
    [](const auto& i) { return std::string(i.param.nome); });

// ---------------------------------------------------------------- hot-plug

TEST_F(CartaoNoHost, CartaoInseridoERetiradoDuranteASessao) {
  cartao_->usarPresenca();
  auto [prog, args] = comando(kAssinador);
  Sessao s(Chamada{prog, args, "", ambiente()});
  auto tem = [&](const std::string& resposta) {
    const auto ids = listados(resposta);
    return std::find(ids.begin(), ids.end(), id()) != ids.end();
  };
  const std::string antes = s.pedir(pedido("listar"));
  ASSERT_NE(antes.find(R"("ok":true)"), std::string::npos) << antes;
  EXPECT_FALSE(tem(antes)) << antes;
  cartao_->inserir("SERIE-1");
  const std::string inserido = s.pedir(pedido("listar"));
  EXPECT_TRUE(tem(inserido)) << inserido;
  cartao_->retirar();
  const std::string retirado = s.pedir(pedido("listar"));
  ASSERT_NE(retirado.find(R"("ok":true)"), std::string::npos) << retirado;
  EXPECT_FALSE(tem(retirado)) << retirado;
  cartao_->inserir("SERIE-2");
  EXPECT_TRUE(tem(s.pedir(pedido("listar")))) << "another card in the same reader";
  EXPECT_EQ(s.terminar(), 0);
}

}  // namespace
}  // namespace kov::caixa
