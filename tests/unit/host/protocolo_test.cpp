/*
 * Tests the request protocol above the framing: the exact-match origin list, how processar handles
 * the envelope, field order and escaping in codificarResposta, and the request loop atender. The
 * loop is driven by a scripted processor or by a counting store that must stay untouched. A
 * request handed over through pedidoPassado and lerPedidoPassado must also round-trip intact. The
 * Laco fixture keeps one SaidaMemoria for a whole test, so looping cases clear it first, and
 * respostas() re-reads the written frames to get the answers in order.
 */
#include "host/protocolo.h"

#include <gtest/gtest.h>

#include <string>

#include "apoio/nomes.h"
#include "apoio_host.h"
#include "comum/json_escritor.h"
#include "host/fluxo.h"
#include "host/mensagem.h"
#include "host/nucleo.h"

namespace kov::host {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

using teste::quadro;
using teste::respostaPing;

const std::string site = KOV_SITE;

// Matching is by whole string: each accepted origin passes as written, and any change is refused.
TEST(OrigemPermitida, AsSeisOrigensEMaisNada) {
  const std::string aceitas[] = {
      "https://" + site,
      "https://www." + site,
      "app://kov-pdf-desktop",
      "chrome-extension://pjemcagbholkfindjcpgeoamblhkndfi",
      "chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi",
      "chrome-extension://oidlfkbpcmgjaenhodlbkfpicgmjeahn",
  };
  for (const auto& o : aceitas) EXPECT_TRUE(origemPermitida(o)) << o;

  // Refused variants include a trailing slash, path, query, fragment, user info, port, a case
  // change in the scheme or host, an extra prefix or suffix, and a leading space. The last entry
  // has length 22 to keep a trailing NUL, so a check that stopped at the first zero byte would
  // wrongly accept it.
  const std::string recusadas[] = {
      "",
      "https://" + site + "/",
      "https://" + site + "/pagina",
      "https://" + site + "?a=1",
      "https://" + site + "#x",
      "https://usuario@" + site,
      "https://" + site + ":443",
      "HTTPS://" + site,
      "Https://www." + site,
      "http://" + site,
      "https://" + site + ".exemplo.com",
      "https://mal" + site,
      "https://sub.www." + site,
      "app://kov-pdf-desktop/",
      "app://KOV-PDF-DESKTOP",
      "chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi/",
      "CHROME-EXTENSION://gklaepdnjhbofcimkpdahgeljnbfocmi",
      "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      " app://kov-pdf-desktop",
      std::string("app://kov-pdf-desktop\0", 22),
  };
  for (const auto& o : recusadas) EXPECT_FALSE(origemPermitida(o)) << o;
}

struct CasoPedido {
  const char* nome;
  std::string corpo;
  std::string resposta;  // JSON text of the answer
};

// The three envelope errors: unparseable or mistyped request, origin not allowed, unknown action.
const std::string erroPedido = R"({"ok":false,"erro":"Pedido inválido.","codigo":"pedido"})";
const std::string erroOrigem =
    R"({"ok":false,"erro":"Este site não está autorizado a usar o KOV Assinador.","codigo":"origem"})";
const std::string erroAcao = R"({"ok":false,"erro":"Ação desconhecida.","codigo":"acao"})";

class Processar : public testing::TestWithParam<CasoPedido> {};

// No table case may reach the store; every answer here comes from the envelope checks or ping.
TEST_P(Processar, Resposta) {
  const CasoPedido& c = GetParam();
  teste::LojaContadora loja;
  auto texto = codificarResposta(processar(vista(c.corpo), loja, 0));
  ASSERT_TRUE(texto.has_value());
  EXPECT_EQ(*texto, c.resposta);
  EXPECT_EQ(loja.chamadas, 0);
}

// Key names match whatever their case, the last duplicate wins, and unknown keys and any dados are
// ignored. The action value must match exactly. The origin is checked before the action: "PING"
// from a bad origin gets the origin error. "null" and a null origin reach that check as empty,
// while a wrong type, trailing text or a non-object body gives the request error.
INSTANTIATE_TEST_SUITE_P(
    Tabela, Processar,
    testing::Values(
        CasoPedido{"Ping", std::string(teste::pedidoPing), std::string(respostaPing)},
        CasoPedido{"PingDoSite", R"({"acao":"ping","origem":"https://www.)" + site + "\"}", std::string(respostaPing)},
        CasoPedido{"PingComDadosQuaisquer",
                   R"({"dados":[1,{"x":null}],"acao":"ping","origem":"app://kov-pdf-desktop"})",
                   std::string(respostaPing)},
        CasoPedido{"ChavesEmMaiusculasEDesconhecida",
                   R"({"ACAO":"ping","Origem":"app://kov-pdf-desktop","extra":true})", std::string(respostaPing)},
        CasoPedido{"ChaveRepetidaFicaAUltima",
                   R"({"acao":"listar","origem":"app://kov-pdf-desktop","acao":"ping"})", std::string(respostaPing)},
        CasoPedido{"EspacoEmVolta", " \n\t{\"acao\":\"ping\",\"origem\":\"app://kov-pdf-desktop\"}\r\n ",
                   std::string(respostaPing)},
        CasoPedido{"OrigemNulaFicaVazia", R"({"acao":"ping","origem":null})", erroOrigem},
        CasoPedido{"AcaoEmMaiusculas", R"({"acao":"PING","origem":"app://kov-pdf-desktop"})", erroAcao},
        CasoPedido{"AcaoDesconhecida", R"({"acao":"apagar","origem":"app://kov-pdf-desktop"})", erroAcao},
        CasoPedido{"AcaoAusente", R"({"origem":"app://kov-pdf-desktop"})", erroAcao},
        CasoPedido{"AcaoComEspaco", R"({"acao":"ping ","origem":"app://kov-pdf-desktop"})", erroAcao},
        CasoPedido{"SemOrigem", R"({"acao":"ping"})", erroOrigem},
        CasoPedido{"OrigemComBarra",
                   R"({"acao":"ping","origem":"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi/"})", erroOrigem},
        CasoPedido{"OrigemAntesDaAcao", R"({"acao":"PING","origem":"https://outro.exemplo"})", erroOrigem},
        CasoPedido{"CorpoNull", "null", erroOrigem},
        CasoPedido{"Lista", "[]", erroPedido},
        CasoPedido{"Cortado", R"({"acao":"ping")", erroPedido},
        CasoPedido{"AcaoNumero", R"({"acao":5})", erroPedido},
        CasoPedido{"OrigemLista", R"({"acao":"ping","origem":["app://kov-pdf-desktop"]})", erroPedido},
        CasoPedido{"OrigemObjeto", R"({"acao":"ping","origem":{}})", erroPedido},
        CasoPedido{"DoisValores", std::string(teste::pedidoPing) + " {}", erroPedido},
        CasoPedido{"LixoDepois", std::string(teste::pedidoPing) + "x", erroPedido},
        CasoPedido{"Texto", R"("ping")", erroPedido},
        CasoPedido{"Vazio", "", erroPedido},
        CasoPedido{"SoEspaco", "  ", erroPedido}),
    NomeDoCaso());

// The executable answers what needs no store and hands the rest to the full host: every
// action of the protocol besides ping must reach a handler there, never "unknown action".
TEST(Processar, CadaAcaoDaLojaChegaAQuemATrata) {
  // Each store action must be recognised; the two whose names contain "atualiza" are only checked,
  // not run.
  for (const char* nome : {"listar", "assinar", "assinar_lote", "verificar_atualizacao", "atualizar"}) {
    SCOPED_TRACE(nome);
    EXPECT_TRUE(acaoDaLoja(nome));
    if (std::string_view(nome).find("atualiza") != std::string_view::npos) continue;  // may reach the network
    teste::LojaContadora loja;
    const std::string corpo = std::string(R"({"acao":")") + nome + R"(","origem":"app://kov-pdf-desktop","dados":{}})";
    const ResultadoAcao r = processar(vista(corpo), loja, 0);
    // Whatever handler answers dados {}, the code must not be "acao", which would mean the action
    // fell through.
    EXPECT_NE(r.Codigo, "acao");
  }
  // Recognition is exact: ping is not a store action, and a case change or trailing space does not
  // match.
  for (const char* nome : {"ping", "PING", "listar ", "", "apagar"}) EXPECT_FALSE(acaoDaLoja(nome)) << nome;
}

struct CasoResposta {
  const char* nome;
  ResultadoAcao r;
  std::string json;
};

class CodificarResposta : public testing::TestWithParam<CasoResposta> {};

// Fields come out as ok, erro, codigo, dados; an empty erro or codigo and an absent dados are
// omitted.
TEST_P(CodificarResposta, OrdemECamposVazios) {
  auto t = codificarResposta(GetParam().r);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Tabela, CodificarResposta,
    testing::Values(
        CasoResposta{"SoOk", {true, "", "", std::nullopt}, R"({"ok":true})"},
        CasoResposta{"Grande", falhaAcao("Resposta grande demais.", "grande"), std::string(respostaGrande)},
        CasoResposta{"SoCodigo", {false, "", "loja", std::nullopt}, R"({"ok":false,"codigo":"loja"})"},
        CasoResposta{"FalhaComDados", {false, "m", "c", R"({"a":[]})"},
                     R"({"ok":false,"erro":"m","codigo":"c","dados":{"a":[]}})"},
        CasoResposta{"DadosLista", sucessoAcao("[]"), R"({"ok":true,"dados":[]})"},
        CasoResposta{"MensagemEscapada", falhaAcao("<a & \"b\">", "x"),
                     R"({"ok":false,"erro":"\u003ca \u0026 \"b\"\u003e","codigo":"x"})"}),
    NomeDoCaso());

// dados is inserted as raw JSON, so it must be one complete value. Empty, cut, followed by text or
// a bare word, the whole encoding fails.
TEST(CodificarResposta, DadosQueNaoSaoJsonSaoRecusados) {
  for (const char* d : {"", "{", "{\"a\":1} x", "nope"}) {
    EXPECT_FALSE(codificarResposta(sucessoAcao(d)).has_value()) << d;
  }
}

// The loop, driven by a scripted processor: each request body names the answer to give.
class Laco : public testing::Test {
 protected:
  // Maps a request body to a scripted answer; any other body is echoed back, quoted by
  // json::citar. "enorme" yields dados longer than limiteMensagem, and "quebrado" yields dados
  // that cannot be encoded.
  static ResultadoAcao roteiro(BytesVista corpo) {
    const std::string_view c = comoTexto(corpo);
    if (c == "instalando-true") {
      // As the update action answers once its installer runs: it asks for the end.
      ResultadoAcao r = sucessoAcao(R"({"instalando":true})");
      // Only this case sets Encerrar; the other instalando variants leave it unset and must not
      // end the loop.
      r.Encerrar = true;
      return r;
    }
    if (c == "instalando-texto") return sucessoAcao(R"({"instalando":"true"})");
    if (c == "instalando-false") return sucessoAcao(R"({"instalando":false})");
    if (c == "instalando-aninhado") return sucessoAcao(R"({"x":{"instalando":true}})");
    if (c == "quebrado") return sucessoAcao("{");
    if (c == "enorme") return sucessoAcao("{\"x\":\"" + std::string(limiteMensagem, 'z') + "\"}");
    return sucessoAcao("{\"eco\":" + json::citar(c) + "}");
  }

  // Runs the loop over `entrada`; gives the answer texts in order.
  std::vector<std::string> rodar(const std::string& entrada) {
    EntradaMemoria in(entrada);
    atender(in, out, roteiro, [this] { ++encerramentos; });
    // Keeps the unread input, so tests can see which requests were never read.
    restante = std::string(in.restante());
    return respostas();
  }

  std::vector<std::string> respostas() const {
    std::vector<std::string> r;
    // Reads frames until lerMensagem fails, so a cut final frame would simply not appear.
    EntradaMemoria in(out.dados());
    while (auto c = lerMensagem(in)) r.emplace_back(comoTexto(*c));
    return r;
  }

  // Shared by every atender call in a test; looping tests reset out and encerramentos.
  SaidaMemoria out;
  int encerramentos = 0;
  std::string restante;
};

// One write per request, and the end callback is never called.
TEST_F(Laco, UmaRespostaPorPedidoAteOFim) {
  auto r = rodar(quadro("a") + quadro("b") + quadro("c"));
  EXPECT_EQ(r, (std::vector<std::string>{R"({"ok":true,"dados":{"eco":"a"}})", R"({"ok":true,"dados":{"eco":"b"}})",
                                         R"({"ok":true,"dados":{"eco":"c"}})"}));
  EXPECT_EQ(out.escritas(), 3u);
  EXPECT_EQ(encerramentos, 0);
}

// A zero or over-limit length (0x100001 is one past) stops the loop; the next frame stays unread
// and unanswered.
TEST_F(Laco, ComprimentoInvalidoParaSemResponderAoQueVem) {
  for (std::uint32_t n : {0u, 0x100001u}) {
    out.limpar();
    auto r = rodar(quadro("a") + teste::cabecalho(n) + quadro("b"));
    EXPECT_EQ(r.size(), 1u) << n;
    EXPECT_EQ(restante, quadro("b")) << n;
  }
}

// The header promises 10 bytes but only 3 follow: the loop ends without answering that frame.
TEST_F(Laco, QuadroCortadoNoFimNaoTemResposta) {
  auto r = rodar(quadro("a") + teste::cabecalho(10) + "abc");
  EXPECT_EQ(r.size(), 1u);
}

// An answer that cannot be encoded is dropped, not replaced, and the next request is still served.
TEST_F(Laco, RespostaQueNaoCodificaNaoEEnviadaEOLacoSegue) {
  auto r = rodar(quadro("quebrado") + quadro("b"));
  EXPECT_EQ(r, (std::vector<std::string>{R"({"ok":true,"dados":{"eco":"b"}})"}));
}

TEST_F(Laco, FalhaDeEscritaEncerraOLacoSemLerOProximoPedido) {
  // Nobody can be answered: the next request (which might ask for a signature) is
  // neither read nor run.
  out.falhar = true;
  rodar(quadro("a") + quadro("b") + quadro("instalando-true"));
  // Both later frames stay unread, so the instalando-true request never runs and the end callback
  // is not called.
  EXPECT_EQ(restante, quadro("b") + quadro("instalando-true"));
  EXPECT_EQ(encerramentos, 0);
}

// The oversized answer becomes respostaGrande and the loop goes on to answer "b".
TEST_F(Laco, RespostaGrandeDemaisViraGrande) {
  auto r = rodar(quadro("enorme") + quadro("b"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], respostaGrande);
}

TEST_F(Laco, InstalandoVerdadeiroEncerraDepoisDeEscrever) {
  struct Caso {
    const char* corpo;
    int encerramentos;
  } casos[] = {{"instalando-true", 1}, {"instalando-texto", 0}, {"instalando-false", 0}, {"instalando-aninhado", 0}};
  for (const auto& c : casos) {
    out.limpar();
    encerramentos = 0;
    // 99 only marks that the callback never ran; it is checked only when an end is expected.
    std::size_t escritasAoEncerrar = 99;
    EntradaMemoria in(quadro(c.corpo));
    atender(in, out, roteiro, [&] {
      ++encerramentos;
      escritasAoEncerrar = out.escritas();
    });
    EXPECT_EQ(encerramentos, c.encerramentos) << c.corpo;
    EXPECT_EQ(out.escritas(), 1u) << c.corpo;
    if (c.encerramentos) {
      // The end callback runs after the answer is written, seeing one write already done.
      EXPECT_EQ(escritasAoEncerrar, 1u) << c.corpo;
    }
  }
}

// Through the real processar, a malformed request, a missing origin and an unknown action each get
// their error, and the loop still answers the ping after them.
TEST_F(Laco, ErrosDoEnvelopeEDepoisPingComALojaReal) {
  teste::LojaContadora loja;
  EntradaMemoria in(quadro("[]") + quadro(R"({"acao":"ping"})") + quadro(R"({"acao":"x","origem":"app://kov-pdf-desktop"})") +
                    quadro(teste::pedidoPing));
  atender(in, out, loja, 0, [] { FAIL() << "não deve encerrar"; });
  auto r = respostas();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_NE(r[0].find("\"pedido\""), std::string::npos);
  EXPECT_NE(r[1].find("\"origem\""), std::string::npos);
  EXPECT_NE(r[2].find("\"acao\""), std::string::npos);
  EXPECT_EQ(r[3], respostaPing);
}

// The request the start-up executable hands over crosses a file: it must arrive as it left,
// whatever bytes "dados" holds, and a text not in that form must not pass for a request.
TEST(PedidoPassado, IdaEVolta) {
  // Fields in order Acao, Dados, Origem; Dados with newlines and an embedded NUL (length 7 keeps
  // it) must come back byte for byte.
  const Pedido casos[] = {
      {"listar", "", "app://kov-pdf-desktop"},
      {"assinar", "{\"a\":\"x\\ny\"}\n\n", "https://www." + site},
      {"assinar_lote", std::string("[1,\0 2]", 7), "chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi"},
  };
  for (const Pedido& p : casos) {
    SCOPED_TRACE(p.Acao);
    auto volta = lerPedidoPassado(pedidoPassado(p));
    ASSERT_TRUE(volta.has_value());
    EXPECT_EQ(volta->Acao, p.Acao);
    EXPECT_EQ(volta->Dados, p.Dados);
    EXPECT_EQ(volta->Origem, p.Origem);
  }
  // Texts that pedidoPassado did not produce, including ones with only some of the parts, must be
  // refused.
  for (const char* t : {"", "listar", "listar\napp://kov-pdf-desktop"}) EXPECT_FALSE(lerPedidoPassado(t)) << t;
}

// A request handed over already decoded is run as the same body read from the input
// would be (`resposta` empty: compared with that), without a second origin check, and
// before anything from the input; only actions of the store are run from it.
TEST_F(Laco, PedidoPendenteAntesDaEntrada) {
  // An empty resposta means the expected answer is computed by running processar on the equivalent
  // body.
  struct Caso {
    const char* nome;
    Pedido pendente;
    std::string resposta;
    int chamadas;
  } casos[] = {
      {"Listar", {"listar", "", "app://kov-pdf-desktop"}, R"({"ok":true,"dados":{"certificados":[]}})", 1},
      {"ListarComoOCorpo", {"listar", "{}", "https://" + site}, "", 1},
      {"AssinarComDados", {"assinar", R"({"hash":"!"})", "app://kov-pdf-desktop"}, "", 0},
      {"PingNaoEDaLoja", {"ping", "", "app://kov-pdf-desktop"}, erroAcao, 0},
      {"Desconhecida", {"apagar", "", "app://kov-pdf-desktop"}, erroAcao, 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    out.limpar();
    teste::LojaContadora loja;
    std::string esperada = c.resposta;
    if (esperada.empty()) {
      // dados is inserted raw as the dados value, the same way the pending request carries it.
      const std::string corpo = R"({"acao":")" + c.pendente.Acao + R"(","origem":")" + c.pendente.Origem + R"(","dados":)" +
                                c.pendente.Dados + "}";
      auto texto = codificarResposta(processar(vista(corpo), loja, 0));
      ASSERT_TRUE(texto.has_value());
      esperada = *texto;
      // Resets the count, so only store calls made by atender are checked.
      loja.chamadas = 0;
    }
    EntradaMemoria in(quadro(teste::pedidoPing));
    // The pending request is answered first, then the ping from the input. A pending ping or
    // unknown action gets erroAcao, because only store actions run from it.
    atender(in, out, loja, 0, [] { FAIL() << "não deve encerrar"; }, &c.pendente);
    EXPECT_EQ(respostas(), (std::vector<std::string>{esperada, std::string(respostaPing)}));
    EXPECT_EQ(loja.chamadas, c.chamadas);
  }
}

// With writes failing, the pending answer cannot be delivered, so the ping in the input must be
// left unread.
TEST_F(Laco, PendenteSemQuemLeiaNaoLeOProximoPedido) {
  teste::LojaContadora loja;
  out.falhar = true;
  const Pedido pendente{"listar", "", "app://kov-pdf-desktop"};
  EntradaMemoria in(quadro(teste::pedidoPing));
  atender(in, out, loja, 0, [] { FAIL() << "não deve encerrar"; }, &pendente);
  EXPECT_EQ(in.restante(), quadro(teste::pedidoPing));
}

}  // namespace
}  // namespace kov::host
