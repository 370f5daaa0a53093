#include "atualizacao/baixar_https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "atualizacao/atualizacao.h"
#include "servidor_https.h"

namespace kov {
namespace {

using teste::RespostaHttp;
using teste::ServidorHttps;
using ::testing::HasSubstr;

class BaixarHttps : public ::testing::Test {
 protected:
  ServidorHttps servidor{siteFabricante};
  std::string url(const std::string& caminho) const { return "https://" + siteFabricante + caminho; }
};

struct CasoBaixar {
  const char* nome;
  RespostaHttp resposta;
  std::size_t limite;
  const char* erro;  // nullptr: the body comes back; "": any error
  const char* corpo = nullptr;  // the body expected when it is not the answer's own
};

TEST_F(BaixarHttps, RespostasDoSite) {
  const CasoBaixar casos[] = {
      {"corpo no limite", {200, std::string(1000, 'a')}, 1000, nullptr},
      {"corpo vazio", {200, ""}, 10, nullptr},
      {"um byte além do limite", {200, std::string(1001, 'a')}, 1000, "arquivo grande demais"},
      {"limite zero", {200, "x"}, 0, "arquivo grande demais"},
      {"não encontrado", {404, "sumiu"}, 1000, "o site respondeu 404"},
      {"redirecionamento https é seguido", {302, "", "Location: /outro\r\n"}, 1000, nullptr, "destino"},
      {"redirecionamento para http é recusado",
       {302, "", "Location: http://" + siteFabricante + "/outro\r\n"}, 1000, "", nullptr},
      // The status is judged before the size of a body nobody wants.
      {"erro com corpo grande", {500, std::string(5000, 'e')}, 10, "o site respondeu 500"},
  };
  servidor.servir("/outro", {200, "destino"});
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    servidor.servir("/arquivo", c.resposta);
    auto r = baixarCom(url("/arquivo"), c.limite, servidor.transporte());
    if (c.erro == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error()->Error();
      EXPECT_EQ(std::string(comoTexto(*r)), c.corpo ? c.corpo : c.resposta.corpo);
    } else {
      ASSERT_FALSE(r.has_value());
      if (*c.erro) {
        EXPECT_EQ(r.error()->Error(), c.erro);
      }
    }
  }
}

TEST_F(BaixarHttps, SemACADoTesteOCertificadoERecusado) {
  servidor.servir("/arquivo", {200, "conteúdo"});
  auto transporte = servidor.transporte();
  transporte.caminhoCA.clear();  // the system store does not know the test CA
  auto r = baixarCom(url("/arquivo"), 1000, transporte);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error()->Error(), HasSubstr("certificate"));
  EXPECT_TRUE(servidor.pedidos().empty());
}

TEST_F(BaixarHttps, NomeQueOCertificadoNaoCobreERecusado) {
  servidor.servir("/arquivo", {200, "conteúdo"});
  auto transporte = servidor.transporte();
  transporte.conectarEm = {"outro.exemplo:443:127.0.0.1:" + std::to_string(servidor.porta())};
  auto r = baixarCom("https://outro.exemplo/arquivo", 1000, transporte);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(servidor.pedidos().empty());
}

TEST_F(BaixarHttps, SoHttps) {
  auto transporte = servidor.transporte();
  const std::string porta = std::to_string(servidor.porta());
  transporte.conectarEm = {siteFabricante + ":" + porta + ":127.0.0.1:" + porta};
  auto r = baixarCom("http://" + siteFabricante + ":" + porta + "/arquivo", 1000, transporte);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error()->Error(), HasSubstr("\"http\""));
  EXPECT_TRUE(servidor.pedidos().empty());
}

TEST_F(BaixarHttps, TempoLimiteEncerraOPedido) {
  servidor.servir("/lento", {200, "", "", true});
  auto transporte = servidor.transporte();
  transporte.tempoLimiteSegundos = 1;
  auto r = baixarCom(url("/lento"), 1000, transporte);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error()->Error(), HasSubstr("timed out"));
}

// A server that stops answering is given up on by the connection and progress limits,
// long before the overall limit. Here the limits are one second; the product's are 15 s to
// connect and 30 s without a byte.
TEST_F(BaixarHttps, ServidorParadoEAbandonadoPelosLimites) {
  const OpcoesTransporte produto;
  EXPECT_EQ(produto.tempoConexaoSegundos, 15);
  EXPECT_EQ(produto.tempoSemProgressoSegundos, 30);
  EXPECT_EQ(produto.tempoLimiteSegundos, 300);

  // Accepts TCP connections (the kernel does, from its backlog) and never says a word.
  const int mudo = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mudo, 0);
  sockaddr_in end{};
  end.sin_family = AF_INET;
  end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mudo, reinterpret_cast<sockaddr*>(&end), sizeof end), 0);
  ASSERT_EQ(::listen(mudo, 4), 0);
  socklen_t tam = sizeof end;
  ::getsockname(mudo, reinterpret_cast<sockaddr*>(&end), &tam);
  const std::string portaMuda = std::to_string(ntohs(end.sin_port));

  servidor.servir("/lento", {200, "", "", true});  // handshake and request, then silence
  struct Caso {
    const char* nome;
    bool servidorMudo;
    long conexao, semProgresso;
    const char* erro;  // a regular expression the error text must contain
  };
  const Caso casos[] = {
      {"handshake sem resposta", true, 1, 30, "[Tt]ime(d )?out"},
      {"resposta que não vem", false, 30, 1, "too slow"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    auto transporte = servidor.transporte();
    transporte.tempoLimiteSegundos = 60;
    transporte.tempoConexaoSegundos = c.conexao;
    transporte.tempoSemProgressoSegundos = c.semProgresso;
    if (c.servidorMudo) transporte.conectarEm = {siteFabricante + ":443:127.0.0.1:" + portaMuda};
    const auto inicio = std::chrono::steady_clock::now();
    auto r = baixarCom(url("/lento"), 1000, transporte);
    const auto levou = std::chrono::steady_clock::now() - inicio;
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error()->Error(), ::testing::ContainsRegex(c.erro));
    EXPECT_LT(levou, std::chrono::seconds(4));
  }
  ::close(mudo);
}

}  // namespace
}  // namespace kov
