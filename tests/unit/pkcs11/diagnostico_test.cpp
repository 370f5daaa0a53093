// The "diagnostico" report over a real database, real manifests and a fake dialog runner.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apoio/cartao_teste.h"
#include "apoio_pkcs11.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "diagnostico/diagnostico.h"
#include "servico/loja.h"
#include "loja/pedido_pin.h"

namespace kov::teste {
namespace {

// One table row: the certificate is built from `opcoes`, and `motivo` is the exact reason
// motivoInelegivel must return for it, so an empty string is the only sign that the certificate
// may sign.
struct CasoElegibilidade {
  const char* nome;
  Opcoes opcoes;
  const char* motivo;  // "" when eligible
};

// Starts from default Opcoes and lets the lambda change only the fields a case is about, so each
// row reads as one difference from the default certificate.
Opcoes com(auto&& ajuste) {
  Opcoes o;
  ajuste(o);
  return o;
}

// The clock is read once so the "futuro" and "vencido" windows sit a full hour away from now. In
// these rows usoChave 1, 2 or 1|4 (5) is eligible, while 4 alone gets the key-use reason.
std::vector<CasoElegibilidade> casos() {
  const std::int64_t t = agora();
  return {
      {"apto", com([](Opcoes& o) { o.usoChave = 1 | 4; }), ""},
      {"nao repudio", com([](Opcoes& o) { o.usoChave = 2; }), ""},
      {"EC", com([](Opcoes& o) { o.algoritmo = Algoritmo::EC; o.usoChave = 1; }), "a chave não é RSA"},
      {"futuro", com([&](Opcoes& o) { o.naoAntes = t + 3600; o.naoDepois = t + 7200; }), "ainda não é válido"},
      {"vencido", com([&](Opcoes& o) { o.naoAntes = t - 7200; o.naoDepois = t - 3600; }), "está vencido"},
      {"cifragem", com([](Opcoes& o) { o.usoChave = 4; }),
       "o uso de chave não permite assinatura digital nem não repúdio"},
      {"AC", com([](Opcoes& o) { o.usoChave = 1; o.ca = true; }), "é certificado de autoridade certificadora (AC)"},
  };
}

// The reason shown agrees with the eligibility rule the service applies.
TEST(Diagnostico, MotivoConcordaComServePara) {
  // This is a second clock reading, taken just before casos() takes its own. The hour-wide margins
  // in the table keep the small gap between the two readings from changing any verdict.
  const std::int64_t t = agora();
  for (const auto& c : casos()) {
    SCOPED_TRACE(c.nome);
    auto cert = emitir(c.opcoes);
    EXPECT_EQ(motivoInelegivel(*cert.cert, t), c.motivo);
    // An empty reason must coincide with servePara returning true, so the report cannot say a
    // certificate may sign when the service's rule says otherwise, or the reverse.
    EXPECT_EQ(motivoInelegivel(*cert.cert, t).empty(), servePara(*cert.cert, t));
  }
}

TEST(Diagnostico, RelatorioCompleto) {
  PastaTemp casa;
  // The report compares each manifest's "path" with this string; only the first manifest carries
  // exactly the same value.
  const std::string eu = "/opt/kov/kov-assinador";
  auto manifesto = [&](const std::string& nome, const std::string& conteudo) {
    auto p = casa.caminho() / nome;
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(p) << conteudo;
    return p.string();
  };
  // Four states, one per manifest: the same path, another path, invalid JSON, and a file that is
  // never created.
  std::vector<std::string> manifestos = {
      manifesto("chrome.json", R"({"name":"br.com.kovpdf.assinador","path":"/opt/kov/kov-assinador"})"),
      manifesto("edge.json", R"({"name":"br.com.kovpdf.assinador","path":"/usr/bin/outro"})"),
      manifesto("brave.json", "{quebrado"),
      (casa.caminho() / "ausente.json").string(),
  };

  BancoNSS banco("senha-do-banco");
  auto apto = emitir(com([](Opcoes& o) { o.sujeito = {{"CN", "Maria Apta"}}; o.usoChave = 1; }));
  // The expired identity gets its own serial and fixed key, so it is a second, distinct
  // certificate in the same database.
  auto vencido = emitir(com([](Opcoes& o) {
    o.sujeito = {{"CN", "João Vencido"}};
    o.serie = 2;
    o.chave = chaveFixa(Algoritmo::RSA, 3);
    o.naoAntes = agora() - 7200;
    o.naoDepois = agora() - 3600;
  }));
  banco.importarIdentidade(apto, "apto");
  banco.importarIdentidade(vencido, "vencido");

  DialogoFalso dialogo;
  // With no screen, the report must say dialogs are unavailable.
  dialogo.temTela = false;
  certstore::pkcs11::Settings s;
  s.databaseDir = banco.pasta();
  // Registered modules are off, so the store sees only the test database.
  s.registeredModules = false;
  // Any password request would go through the fake dialog and land in dialogo.pedidos, which the
  // last check requires to stay empty.
  s.pins = std::make_shared<kov::PedidoPin>(dialogo);

  AmbienteDiagnostico amb;
  amb.manifestos = manifestos;
  amb.executavel = eu;
  amb.dialogo = &dialogo;
  amb.loja = std::make_shared<certstore::pkcs11::PKCS11Store>(s);
  amb.agora = agora();

  std::ostringstream saida;
  // The exit code is 0 even though one manifest is broken, one is missing and one certificate is
  // expired.
  EXPECT_EQ(diagnostico(saida, amb), 0);
  const std::string r = saida.str();
  // Each fragment is searched for anywhere in the output, so their order in the report is not
  // checked.
  const std::string esperados[] = {
      "KOV Assinador 1.4.1",
      manifestos[0] + ": registrado e aponta para este executável",
      manifestos[1] + ": registrado, mas aponta para /usr/bin/outro",
      manifestos[2] + ": registrado, mas o arquivo não é JSON válido",
      manifestos[3] + ": não registrado",
      "Janelas de diálogo: indisponíveis",
      "Bancos de certificados (A1), abertos só para leitura:\n  " + banco.pasta() + ": encontrado, 2 certificados\n",
      "token \"NSS Certificate DB\"",
      "Certificados encontrados: 2",
      "Maria Apta",
      "Impressão digital: " + impressao(*apto.cert),
      "Tipo: A1 — NSS (arquivo)",
      "Pode assinar: sim",
      "Pode assinar: não — está vencido",
  };
  for (const auto& e : esperados) EXPECT_NE(r.find(e), std::string::npos) << "missing: " << e << "\n" << r;
  EXPECT_TRUE(dialogo.pedidos.empty()) << "the report never asks for a password";
}

// What a token says of itself reaches a terminal: control sequences in its label or serial
// become spaces, on one line, and a registration's name is cleaned the same way.
TEST(Diagnostico, TextoDoTokenNumaLinhaSegura) {
  PastaTemp pasta;
  CartaoTeste cartao(pasta.caminho());
  // The label holds a title-setting sequence ending in BEL and a clear-screen sequence; the serial
  // holds a colour sequence.
  cartao.opcao("rotulo", "Meu\x1b]0;titulo\x07" "Cartao\x1b[2J");
  cartao.opcao("serie", "12\x1b[31m34");
  certstore::pkcs11::Settings s;
  s.registeredModules = false;
  s.sources = {{certstore::pkcs11::SourceKind::Module, cartao.biblioteca().string(), "Nome\x1b[1mRuim\rX",
                "~/.pki/nssdb/pkcs11.txt"}};
  certstore::pkcs11::PKCS11Store loja(s);
  std::ostringstream saida;
  descreverFontes(saida, loja);
  const std::string r = saida.str();
  EXPECT_EQ(r.find('\x1b'), std::string::npos) << r;
  EXPECT_EQ(r.find('\x07'), std::string::npos) << r;
  EXPECT_EQ(r.find('\r'), std::string::npos) << r;
  // Each control byte (ESC, BEL) becomes one space and the printable bytes stay. For example,
  // "Meu\x1b]0;titulo\x07Cartao\x1b[2J" becomes "Meu ]0;titulo Cartao [2J".
  EXPECT_NE(r.find("token \"Meu ]0;titulo Cartao [2J\""), std::string::npos) << r;
  EXPECT_NE(r.find("série 12 [31m34"), std::string::npos) << r;
  // The source name's ESC and carriage return are replaced the same way, so "Nome\x1b[1mRuim\rX"
  // prints as "Nome [1mRuim X", with no line overwritten.
  EXPECT_NE(r.find("  Nome [1mRuim X ("), std::string::npos) << r;
}

}  // namespace
}  // namespace kov::teste
