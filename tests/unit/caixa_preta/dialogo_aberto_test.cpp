// The running host while a confirmation is on screen: the dialog dies with the host,
// closes when nobody is left to read the answer, and a caller that only closed its end
// of our input still gets its answer.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "apoio_caixa_preta.h"
#include "comum/json_leitor.h"

namespace kov::caixa {
namespace {

using namespace std::chrono_literals;

class DialogoAberto : public testing::Test {
 protected:
  void SetUp() override { casa_.usarBanco(BancoDeTeste::unico().banco.pasta()); }

  // The host with a request for a signature on its way; the scripted dialog stays open
  // for `segundos` before it confirms.
  Chamada chamada(int segundos) const {
    Chamada c{kAssinadorTeste, {std::string(kOrigemExtensao) + "/"}, "", casa_.ambiente()};
    c.ambiente.emplace_back("KOV_TESTE_ESPERA", std::to_string(segundos));
    c.ambiente.emplace_back("KOV_TESTE_PID", pids().string());
    const std::string id = impressaoDe(BancoDeTeste::unico().cadeia.folha.der);
    c.entrada = quadro(pedido("assinar", R"({"id":")" + id + R"(","hash_b64":")" + b64De(digest_) +
                                             R"(","documento":"contrato.pdf"})"));
    return c;
  }

  std::filesystem::path pids() const { return casa_.raiz() / "pids"; }

  // Whether `pid` is gone within a short while.
  static bool some(pid_t pid) {
    for (int i = 0; i < 300 && vivo(pid); ++i) ::usleep(10000);
    return !vivo(pid);
  }

  Casa casa_;
  Bytes digest_ = teste::sha256("contrato");
};

TEST_F(DialogoAberto, HostMortoLevaODialogoJunto) {
  Hospedeiro h(chamada(60));
  const pid_t dialogo = esperarPid(pids(), 20s);
  ASSERT_GT(dialogo, 0) << "the dialog never opened";
  ASSERT_TRUE(vivo(dialogo));
  // What the browser does to a host it no longer wants.
  ::kill(h.pid(), SIGKILL);
  EXPECT_EQ(h.esperar(10s), 128 + SIGKILL);
  EXPECT_TRUE(some(dialogo)) << "the dialog outlived its host";
}

TEST_F(DialogoAberto, LeitorDaRespostaSumiuFechaODialogoENadaEAssinado) {
  // Left alone, the dialog would confirm after 3 s and the host would sign.
  Hospedeiro h(chamada(3));
  const pid_t dialogo = esperarPid(pids(), 20s);
  ASSERT_GT(dialogo, 0) << "the dialog never opened";
  h.fecharLeitorDaSaida();
  const auto antes = std::chrono::steady_clock::now();
  // Ended by itself, before the dialog could answer, with the status of any end of input.
  EXPECT_EQ(h.esperar(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 2500ms) << "the host waited for the dialog";
  EXPECT_TRUE(some(dialogo));
  EXPECT_EQ(lerDialogos(casa_.dialogos()).size(), 1u);
}

TEST_F(DialogoAberto, EntradaFechadaDepoisDoPedidoAindaTemResposta) {
  // The caller writes its one request, closes its end and waits: that is no refusal.
  Hospedeiro h(chamada(1));
  h.fecharEntrada();
  const std::string saida = h.lerSaida(30s);
  EXPECT_EQ(h.esperar(10s), 0);
  auto r = quadros(saida);
  ASSERT_EQ(r.size(), 1u);
  auto v = json::ler(r[0]);
  ASSERT_TRUE(v.has_value()) << r[0];
  const json::Valor* dados = v->membro("dados");
  ASSERT_NE(dados, nullptr) << r[0];
  const json::Valor* cert = dados->membro("certificado_b64");
  const json::Valor* assinatura = dados->membro("assinatura_b64");
  ASSERT_TRUE(cert != nullptr && assinatura != nullptr) << r[0];
  EXPECT_TRUE(assinaturaConfere(cert->texto, digest_, assinatura->texto));
}

}  // namespace
}  // namespace kov::caixa
