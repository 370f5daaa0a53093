// The user's NSS database behind the running host: listing, signing with the scripted
// confirmation, refusals and certificates that may not sign.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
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

constexpr const char* kRecusado = R"({"ok":false,"erro":"A assinatura foi cancelada.","codigo":"recusado"})";

std::string dadosAssinar(const std::string& id, BytesVista digest, const std::string& documento) {
  return R"({"id":")" + id + R"(","hash_b64":")" + b64De(digest) + R"(","documento":")" + documento + "\"}";
}

std::string dadosLote(const std::string& id, const std::vector<std::pair<Bytes, std::string>>& itens) {
  std::string s = R"({"id":")" + id + R"(","itens":[)";
  for (std::size_t i = 0; i < itens.size(); ++i) {
    if (i) s += ",";
    s += R"({"hash_b64":")" + b64De(itens[i].first) + R"(","documento":")" + itens[i].second + "\"}";
  }
  return s + "]}";
}

const json::Valor* caminho(const json::Valor& v, std::initializer_list<std::string_view> chaves) {
  const json::Valor* p = &v;
  for (auto c : chaves) {
    if (p == nullptr || p->tipo != json::Tipo::Objeto) return nullptr;
    p = p->membro(c);
  }
  return p;
}

class LojaNSS : public testing::Test {
 protected:
  void SetUp() override { casa.usarBanco(banco().banco.pasta()); }

  static const BancoDeTeste& banco() { return BancoDeTeste::unico(); }
  static std::string idTitular() { return impressaoDe(banco().cadeia.folha.der); }

  // Runs the host with one frame per body; gives the answers' bodies.
  std::vector<std::string> servir(const std::vector<std::string>& corpos, const char* resposta = "confirmar") {
    Chamada c{kAssinadorTeste, {std::string(kOrigemExtensao) + "/"}, "", casa.ambiente()};
    for (const auto& b : corpos) c.entrada += quadro(b);
    c.ambiente.emplace_back("KOV_TESTE_RESPOSTA", resposta);
    Fim f = rodar(c);
    EXPECT_FALSE(f.estourou);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.erro, "");
    auto r = quadros(f.saida);
    EXPECT_EQ(r.size(), corpos.size());
    return r;
  }

  Casa casa;
};

TEST_F(LojaNSS, ListaSoOCertificadoQuePodeAssinarComSuaCadeia) {
  auto r = servir({pedido("listar")});
  ASSERT_EQ(r.size(), 1u);
  auto v = json::ler(r[0]);
  ASSERT_TRUE(v.has_value()) << r[0];
  const json::Valor* ok = caminho(*v, {"ok"});
  ASSERT_TRUE(ok != nullptr && ok->booleano) << r[0];
  const json::Valor* lista = caminho(*v, {"dados", "certificados"});
  ASSERT_NE(lista, nullptr) << r[0];
  ASSERT_EQ(lista->itens.size(), 1u) << r[0];
  const json::Valor& item = lista->itens[0];
  auto texto = [&](std::string_view chave) {
    const json::Valor* m = item.membro(chave);
    return m ? m->texto : std::string("(absent)");
  };
  const auto& cad = banco().cadeia;
  EXPECT_EQ(texto("id"), idTitular());
  EXPECT_EQ(texto("nome"), kTitular);
  EXPECT_EQ(texto("emissor"), "Intermediaria de Teste");
  EXPECT_EQ(texto("tipo"), "A1");
  EXPECT_EQ(texto("provedor"), "NSS (arquivo)");
  ASSERT_NE(item.membro("icp_brasil"), nullptr);
  EXPECT_EQ(item.membro("icp_brasil")->tipo, json::Tipo::Booleano);
  EXPECT_TRUE(item.membro("icp_brasil")->booleano);
  EXPECT_EQ(texto("certificado_b64"), b64De(cad.folha.der));
  const json::Valor* cadeia = item.membro("cadeia_b64");
  ASSERT_NE(cadeia, nullptr);
  std::vector<std::string> lida;
  for (const auto& c : cadeia->itens) lida.push_back(c.texto);
  EXPECT_EQ(lida, (std::vector<std::string>{b64De(cad.intermediario.der), b64De(cad.raiz.der)}));
  EXPECT_TRUE(lerDialogos(casa.dialogos()).empty());
}

// The full host reads certificates in their plain form and checks RSA signatures without
// libcrypto, and loads the library only when something needs it: listing and signing
// with such certificates never load it (its loading is most of what a small listing
// costs); a listing that holds an EC certificate (read through OpenSSL) does. Run where
// no PKCS#11 module is registered (an empty tmpfs over p11-kit's folders, in a private
// mount namespace): modules such as SoftHSM2 bring libcrypto along themselves.
TEST(HostSemLibcrypto, SoCertificadosForaDaFormaSimplesCarregamALibcrypto) {
  if (!KOV_LIBCRYPTO_ADIADA) GTEST_SKIP() << "this build links libcrypto to the full host";
  if (::geteuid() != 0 || teste::executar({"unshare", "-m", "true"}) != 0) {
    GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  }
  // The test chain alone (the shared database also holds an EC certificate, which is
  // read through OpenSSL).
  const teste::Cadeia& cadeia = BancoDeTeste::unico().cadeia;
  teste::BancoNSS simples;
  simples.importarCertificado(cadeia.raiz, "raiz", "C,,");
  simples.importarCertificado(cadeia.intermediario, "intermediaria", ",,");
  simples.importarIdentidade(cadeia.folha, "titular");
  Casa casa, comEc;
  casa.usarBanco(simples.pasta());
  comEc.usarBanco(BancoDeTeste::unico().banco.pasta());
  auto carregou = [&](const std::string& corpo, const std::string& nome, const Casa& onde) {
    const std::filesystem::path registro = onde.raiz() / ("ld-" + nome);
    std::vector<std::string> a = {
        "-m", "/bin/sh", "-c",
        "for p in /usr/share/p11-kit/modules /etc/pkcs11/modules; do "
        "[ -d \"$p\" ] && { mount -t tmpfs tmpfs \"$p\" || exit 99; }; done; exec \"$@\"",
        "sh", kAssinadorTeste, std::string(kOrigemExtensao) + "/"};
    Chamada c{"/usr/bin/unshare", a, quadro(corpo), onde.ambiente()};
    c.ambiente.emplace_back("KOV_TESTE_RESPOSTA", "confirmar");
    c.ambiente.emplace_back("LD_DEBUG", "files");
    c.ambiente.emplace_back("LD_DEBUG_OUTPUT", registro.string());
    const Fim f = rodar(c);
    EXPECT_EQ(f.status, 0) << nome << ": " << f.erro;
    EXPECT_NE(f.saida.find(R"("ok":true)"), std::string::npos) << nome;
    // The loader's record of each dynamic program of the run (<prefix>.<pid>); the full
    // host goes by the name of the program the browser started.
    bool libcrypto = false, viuOHost = false;
    for (const auto& e : std::filesystem::directory_iterator(onde.raiz())) {
      if (!e.path().filename().string().starts_with("ld-" + nome + ".")) continue;
      std::ifstream arq(e.path());
      std::string texto((std::istreambuf_iterator<char>(arq)), {});
      if (texto.find(std::string("needed by ") + kAssinadorTeste + " [0]") == std::string::npos) continue;
      viuOHost = true;
      libcrypto = texto.find("file=libcrypto") != std::string::npos;
    }
    EXPECT_TRUE(viuOHost) << nome << ": no loader record of the full host";
    return libcrypto;
  };
  EXPECT_FALSE(carregou(pedido("listar"), "listar", casa));
  const Bytes digest = teste::sha256("contrato");
  EXPECT_FALSE(
      carregou(pedido("assinar", dadosAssinar(impressaoDe(cadeia.folha.der), digest, "contrato.pdf")), "assinar", casa));
  EXPECT_TRUE(carregou(pedido("listar"), "listar-ec", comEc));
}

TEST_F(LojaNSS, AssinaDepoisDeConfirmarEAPerguntaMostraOQueSeAssina) {
  const Bytes digest = teste::sha256("contrato de locação");
  auto r = servir({pedido("assinar", dadosAssinar(idTitular(), digest, "contrato.pdf"))});
  ASSERT_EQ(r.size(), 1u);
  auto v = json::ler(r[0]);
  ASSERT_TRUE(v.has_value()) << r[0];
  const json::Valor* ok = caminho(*v, {"ok"});
  ASSERT_TRUE(ok != nullptr && ok->booleano) << r[0];
  const json::Valor* cert = caminho(*v, {"dados", "certificado_b64"});
  const json::Valor* assinatura = caminho(*v, {"dados", "assinatura_b64"});
  ASSERT_TRUE(cert != nullptr && assinatura != nullptr) << r[0];
  EXPECT_EQ(cert->texto, b64De(banco().cadeia.folha.der));
  EXPECT_TRUE(assinaturaConfere(cert->texto, digest, assinatura->texto));

  // One confirmation, no password entry (the database has none).
  const auto dialogos = lerDialogos(casa.dialogos());
  ASSERT_EQ(dialogos.size(), 1u);
  const Dialogo& d = dialogos[0];
  EXPECT_EQ(d.tipo(), "--question");
  EXPECT_TRUE(d.tem("--title=KOV Assinador"));
  EXPECT_TRUE(d.tem("--ok-label=Assinar"));
  EXPECT_TRUE(d.tem("--cancel-label=Cancelar"));
  EXPECT_TRUE(d.tem("--default-cancel")) << "Return must not sign";
  EXPECT_TRUE(d.tem("--no-markup"));
  std::string texto;
  ASSERT_TRUE(d.valor("--text=", &texto));
  EXPECT_EQ(texto,
            "Assinar este documento?\n\n"
            "Documento: contrato.pdf\n"
            "Site: Extensão KOV PDF (navegador)\n"
            "Certificado: " + std::string(kTitular) + "\n\n"
            "Código de conferência: " + codigoDe(digest) + "\n\n"
            "Confira se o código é o mesmo mostrado pelo KOV PDF.\n"
            "Se o certificado tiver senha ou PIN, ela será pedida em seguida.");
}

// Requests that need no store are answered before the store is first needed and after:
// the frames around the one that brings the full host in all get their answers, in order.
TEST_F(LojaNSS, PedidosSemLojaAntesEDepoisDoPrimeiroQueUsaALoja) {
  const std::string ping = R"({"ok":true,"dados":{"protocolo":2,"versao":"1.4.1"}})";
  auto r = servir({pedido("ping"), "[]", pedido("listar"), pedido("ping"), pedido("nada")});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], ping);
  EXPECT_EQ(r[1], R"({"ok":false,"erro":"Pedido inválido.","codigo":"pedido"})");
  EXPECT_TRUE(r[2].starts_with(R"({"ok":true,"dados":{"certificados":[{)")) << r[2];
  EXPECT_NE(r[2].find(idTitular()), std::string::npos) << r[2];
  EXPECT_EQ(r[3], ping);
  EXPECT_EQ(r[4], R"({"ok":false,"erro":"Ação desconhecida.","codigo":"acao"})");
}

TEST_F(LojaNSS, LoteDepoisDaListagemAssinaCadaDocumentoComUmaSoPergunta) {
  const std::vector<std::pair<Bytes, std::string>> itens = {
      {teste::sha256("primeiro"), "a.pdf"}, {teste::sha256("segundo"), "b.pdf"}, {teste::sha256("primeiro"), "c.pdf"}};
  std::string id = idTitular();
  for (char& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));  // any case finds it
  auto r = servir({pedido("listar"), pedido("assinar_lote", dadosLote(id, itens))});
  ASSERT_EQ(r.size(), 2u);
  auto v = json::ler(r[1]);
  ASSERT_TRUE(v.has_value()) << r[1];
  const json::Valor* ok = caminho(*v, {"ok"});
  ASSERT_TRUE(ok != nullptr && ok->booleano) << r[1];
  const json::Valor* cert = caminho(*v, {"dados", "certificado_b64"});
  const json::Valor* lista = caminho(*v, {"dados", "assinaturas_b64"});
  ASSERT_TRUE(cert != nullptr && lista != nullptr) << r[1];
  ASSERT_EQ(lista->itens.size(), itens.size());
  for (std::size_t i = 0; i < itens.size(); ++i) {
    EXPECT_TRUE(assinaturaConfere(cert->texto, itens[i].first, lista->itens[i].texto)) << "item " << i + 1;
  }

  const auto dialogos = lerDialogos(casa.dialogos());
  ASSERT_EQ(dialogos.size(), 1u);
  std::string texto;
  ASSERT_TRUE(dialogos[0].valor("--text=", &texto));
  EXPECT_TRUE(texto.starts_with("Assinar estes 3 documentos?\n\nSite: Extensão KOV PDF (navegador)\nCertificado: " +
                                std::string(kTitular) + "\n\n"))
      << texto;
  for (std::size_t i = 0; i < itens.size(); ++i) {
    const std::string linha = "  " + std::to_string(i + 1) + ". " + itens[i].second + "  [" + codigoDe(itens[i].first) + "]";
    EXPECT_NE(texto.find(linha), std::string::npos) << linha << "\n" << texto;
  }
}

// A document name from the page must stay on its own line: line and paragraph
// separators (which the dialog toolkit breaks at) and runs of padding become one space.
TEST_F(LojaNSS, NomeDoDocumentoNaoDesenhaLinhasFalsas) {
  const std::string falso = R"(a.pdf\u2028Site: KOV PDF para computador\u2029C\u00f3digo de confer\u00eancia: 2D71-1642)";
  struct Caso {
    const char* nome;
    std::string documento;  ///< as written inside the JSON text
    std::string mostrado;   ///< the name as the prompt must show it
  };
  const Caso casos[] = {
      {"separadores", falso, "a.pdf Site: KOV PDF para computador Código de conferência: 2D71-1642"},
      {"enchimento", "a" + std::string(300, ' ') + R"(\u2028\t b.pdf)", "a b.pdf"},
  };
  const Bytes digest = teste::sha256("linhas falsas");
  for (const Caso& c : casos) {
    for (const char* acao : {"assinar", "assinar_lote"}) {
      SCOPED_TRACE(std::string(c.nome) + " " + acao);
      std::filesystem::remove(casa.dialogos());
      const std::string dados = std::string(acao) == "assinar" ? dadosAssinar(idTitular(), digest, c.documento)
                                                               : dadosLote(idTitular(), {{digest, c.documento}});
      auto r = servir({pedido(acao, dados)}, "recusar");
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0], kRecusado);
      const auto dialogos = lerDialogos(casa.dialogos());
      ASSERT_EQ(dialogos.size(), 1u);
      std::string texto;
      ASSERT_TRUE(dialogos[0].valor("--text=", &texto));
      EXPECT_EQ(texto.find("\u2028"), std::string::npos);
      EXPECT_EQ(texto.find("\u2029"), std::string::npos);
      const std::string linha = std::string(acao) == "assinar"
                                    ? "\nDocumento: " + c.mostrado + "\nSite: Extensão KOV PDF (navegador)\n"
                                    : "\n  1. " + c.mostrado + (c.mostrado.size() >= 70 ? "…" : "") + "  [" +
                                          codigoDe(digest) + "]\n";
      EXPECT_NE(texto.find(linha), std::string::npos) << texto;
    }
  }
}

// The answer goes to a web page: a broken database is named without the home folder,
// which would give away the user name.
TEST(BancoDanificado, ErroNaoMostraAPastaPessoal) {
  Casa casa;
  const auto pasta = casa.home() / ".pki" / "nssdb";
  std::filesystem::create_directories(pasta);
  for (const char* arq : {"cert9.db", "key4.db"}) std::ofstream(pasta / arq) << std::string(4096, 'x');
  Chamada c{kAssinador, {std::string(kOrigemExtensao) + "/"}, quadro(pedido("listar")), casa.ambiente()};
  Fim f = rodar(c);
  EXPECT_EQ(f.status, 0);
  auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].starts_with(R"({"ok":false,"erro":"Não foi possível ler os certificados deste computador (NSS database ~/.pki/nssdb: )"))
      << r[0];
  EXPECT_TRUE(r[0].ends_with(R"(","codigo":"loja"})")) << r[0];
  EXPECT_EQ(r[0].find(casa.home().string()), std::string::npos) << r[0];
}

struct CasoRecusa {
  const char* nome;
  const char* acao;
  const char* resposta;
};

class RecusaNSS : public LojaNSS, public testing::WithParamInterface<CasoRecusa> {};

// The user says no, or no dialog can be shown: nothing is signed.
TEST_P(RecusaNSS, NadaEAssinado) {
  const CasoRecusa& k = GetParam();
  const Bytes digest = teste::sha256("recusado");
  const std::string dados = std::string(k.acao) == "assinar" ? dadosAssinar(idTitular(), digest, "x.pdf")
                                                             : dadosLote(idTitular(), {{digest, "x.pdf"}});
  auto r = servir({pedido(k.acao, dados)}, k.resposta);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], kRecusado);
  const auto dialogos = lerDialogos(casa.dialogos());
  ASSERT_EQ(dialogos.size(), 1u);
  EXPECT_EQ(dialogos[0].tipo(), "--question");
}

INSTANTIATE_TEST_SUITE_P(Caixa, RecusaNSS,
                         testing::Values(CasoRecusa{"assinar_recusado", "assinar", "recusar"},
                                         CasoRecusa{"assinar_sem_tela", "assinar", "indisponivel"},
                                         CasoRecusa{"lote_recusado", "assinar_lote", "recusar"},
                                         CasoRecusa{"lote_sem_tela", "assinar_lote", "indisponivel"}),
                         NomeDoCaso());

struct CasoInelegivel {
  const char* nome;
  const teste::CertTeste& (*cert)(const BancoDeTeste&);
  std::string (*erro)(const teste::CertTeste&);  ///< the answer's message
};

class InelegivelNSS : public LojaNSS, public testing::WithParamInterface<CasoInelegivel> {};

// Present in the database but not fit to sign: answered with the absent certificate's
// code and what keeps it from signing, before any dialog.
TEST_P(InelegivelNSS, RespondeCertificadoSemPerguntar) {
  const teste::CertTeste& cert = GetParam().cert(banco());
  const std::string id = impressaoDe(cert.der);
  const std::string esperado = R"({"ok":false,"erro":")" + GetParam().erro(cert) + R"(","codigo":"certificado"})";
  const Bytes digest = teste::sha256("qualquer");
  auto r = servir({pedido("assinar", dadosAssinar(id, digest, "x.pdf")),
                   pedido("assinar_lote", dadosLote(id, {{digest, "x.pdf"}, {digest, "y.pdf"}}))});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], esperado);
  EXPECT_EQ(r[1], esperado);
  EXPECT_TRUE(lerDialogos(casa.dialogos()).empty());
}

std::string venceu(const teste::CertTeste& c) {
  const std::time_t fim = c.cert->NaoDepois();
  std::tm dia{};
  gmtime_r(&fim, &dia);
  char data[16];
  std::strftime(data, sizeof data, "%d/%m/%Y", &dia);
  return std::string("O certificado escolhido venceu em ") + data + ".";
}
std::string semRsa(const teste::CertTeste&) { return "O certificado escolhido não tem chave RSA."; }
std::string ausente(const teste::CertTeste&) { return "O certificado escolhido não está mais neste computador."; }

INSTANTIATE_TEST_SUITE_P(
    Caixa, InelegivelNSS,
    testing::Values(
        CasoInelegivel{"vencido", [](const BancoDeTeste& b) -> const teste::CertTeste& { return b.vencido; }, venceu},
        CasoInelegivel{"chave_ec", [](const BancoDeTeste& b) -> const teste::CertTeste& { return b.ec; }, semRsa},
        // The store keeps CA certificates out of its identities, with or without a key:
        // not there to sign with at all.
        CasoInelegivel{"ac_com_chave", [](const BancoDeTeste& b) -> const teste::CertTeste& { return b.ca; }, ausente},
        CasoInelegivel{"raiz_sem_chave",
                       [](const BancoDeTeste& b) -> const teste::CertTeste& { return b.cadeia.raiz; }, ausente}),
    NomeDoCaso());

}  // namespace
}  // namespace kov::caixa
