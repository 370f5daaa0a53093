// The `diagnostico` report of the executable over a home folder with an NSS database.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "apoio/nomes.h"
#include "apoio_caixa_preta.h"

namespace kov::caixa {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

// The "Pode assinar:" line of the certificate with fingerprint `id`, or "(absent)".
std::string podeAssinar(const std::string& relatorio, const std::string& id) {
  // The trailing newline makes the match cover the whole fingerprint, so an id that is only the
  // prefix of a longer one is not found.
  const std::size_t i = relatorio.find("Impressão digital: " + id + "\n");
  if (i == std::string::npos) return "(absent)";
  const std::string marca = "Pode assinar: ";
  // The search starts at the fingerprint, so it returns the first "Pode assinar: " line that
  // follows that certificate's entry.
  const std::size_t j = relatorio.find(marca, i);
  if (j == std::string::npos) return "(absent)";
  const std::size_t fim = relatorio.find('\n', j);
  // If no newline follows, `fim` is npos, the length becomes huge, and substr takes the rest of
  // the report.
  return relatorio.substr(j + marca.size(), fim - j - marca.size());
}

// Each row is one instance of the report test, and it holds both the setup flags and the expected
// dialog text.
struct CasoDiagnostico {
  const char* nome;
  bool comBanco;
  bool instalado;       ///< `instalar --silencioso` ran first
  const char* resposta; ///< what the runner answers to its probe
  const char* janelas;  ///< the dialog line
};

class Diagnostico : public testing::TestWithParam<CasoDiagnostico> {};

TEST_P(Diagnostico, Relatorio) {
  const CasoDiagnostico& k = GetParam();
  Casa casa;
  const auto& b = BancoDeTeste::unico();
  // Without this call the home folder has no ~/.pki/nssdb, and the report must say "não
  // encontrado".
  if (k.comBanco) casa.usarBanco(b.banco.pasta());
  if (k.instalado) {
    // This uses the same environment as the later run, so the Chrome manifest it writes is the one
    // the report must find registered.
    Fim i = rodar({kAssinadorTeste, {"instalar", "--silencioso"}, "", casa.ambiente()});
    ASSERT_EQ(i.status, 0) << i.erro;
  }
  auto amb = casa.ambiente();
  // The scripted runner answers its probe with this value; "indisponivel" yields the
  // unavailable-dialog line of the sem_tela case.
  amb.emplace_back("KOV_TESTE_RESPOSTA", k.resposta);
  Fim f = rodar({kAssinadorTeste, {"diagnostico"}, "", amb});
  EXPECT_FALSE(f.estourou);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.erro, "");
  const std::string& r = f.saida;
  EXPECT_TRUE(r.starts_with("KOV Assinador 1.4.1 — diagnóstico\n")) << r;
  EXPECT_NE(r.find(std::string("Janelas de diálogo: ") + k.janelas + "\n"), std::string::npos) << r;

  const std::string manifesto =
      (casa.home() / ".config/google-chrome/NativeMessagingHosts/br.com.kovpdf.assinador.json").string();
  EXPECT_NE(r.find("  " + manifesto + ": " +
                   (k.instalado ? "registrado e aponta para este executável" : "não registrado") + "\n"),
            std::string::npos)
      << r;

  const std::string banco = "Bancos de certificados (A1), abertos só para leitura:\n  ~/.pki/nssdb: ";
  // Three is the count of certificates in the shared test database: the leaf, the expired one and
  // the EC one checked below.
  EXPECT_NE(r.find(banco + (k.comBanco ? "encontrado, 3 certificados\n" : "não encontrado (sem cert9.db)\n")),
            std::string::npos)
      << r;

  // Each certificate with its fingerprint and, when it cannot sign, the reason.
  const std::string semBanco = k.comBanco ? "" : "(absent)";
  // With no database none of these fingerprints is printed, so each lookup returns "(absent)".
  EXPECT_EQ(podeAssinar(r, impressaoDe(b.cadeia.folha.der)), k.comBanco ? "sim" : semBanco) << r;
  EXPECT_EQ(podeAssinar(r, impressaoDe(b.vencido.der)), k.comBanco ? "não — está vencido" : semBanco) << r;
  EXPECT_EQ(podeAssinar(r, impressaoDe(b.ec.der)), k.comBanco ? "não — a chave não é RSA" : semBanco) << r;
  if (!k.comBanco) EXPECT_NE(r.find("Certificados encontrados: 0\n"), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Caixa, Diagnostico,
    testing::Values(
        CasoDiagnostico{"banco_e_registro", true, true, "confirmar", "disponíveis"},
        CasoDiagnostico{"sem_tela", true, false, "indisponivel",
                        "indisponíveis (sem acesso à tela; as confirmações e o PIN não poderão ser pedidos)"},
        CasoDiagnostico{"sem_banco", false, false, "confirmar", "disponíveis"}),
    NomeDoCaso());

}  // namespace
}  // namespace kov::caixa
