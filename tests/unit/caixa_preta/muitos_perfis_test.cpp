// A home with more Firefox profiles than NSS has database slots for: every database is
// still read, each certificate listed and able to sign, and a second listing in the same
// process answers the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apoio/nomes.h"
#include "apoio_caixa_preta.h"

namespace kov::caixa {
namespace {

namespace fs = std::filesystem;
using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

struct CasoPerfis {
  const char* nome;
  int quebrado;  ///< profile whose cert9.db is not a database; -1: none
};

class MuitosPerfis : public testing::TestWithParam<CasoPerfis> {};

TEST_P(MuitosPerfis, TodosOsBancosSaoLidosEAssinam) {
  constexpr int kPerfis = 120;
  constexpr int kPerfilComCertificado = 110;  // far past the first slots NSS hands out
  const BancoDeTeste& nssdb = BancoDeTeste::unico();
  Casa casa;
  casa.usarBanco(nssdb.banco.pasta());

  teste::BancoNSS vazio("");
  teste::Opcoes o;
  o.sujeito = {{"CN", "Perfil Distante"}};
  o.usoChave = 1;
  const teste::CertTeste distante = teste::emitir(o);
  teste::BancoNSS comCertificado("");
  comCertificado.importarIdentidade(distante, "distante");

  const fs::path firefox = casa.home() / ".mozilla/firefox";
  fs::create_directories(firefox);
  std::ofstream ini(firefox / "profiles.ini");
  for (int i = 0; i < kPerfis; ++i) {
    const std::string nome = "p" + std::to_string(i) + ".perfil";
    const fs::path pasta = firefox / nome;
    fs::create_directories(pasta);
    const fs::path origem = i == kPerfilComCertificado ? fs::path(comCertificado.pasta()) : fs::path(vazio.pasta());
    for (const char* arquivo : {"cert9.db", "key4.db"}) fs::copy_file(origem / arquivo, pasta / arquivo);
    if (i == GetParam().quebrado) std::ofstream(pasta / "cert9.db", std::ios::trunc) << "isto não é sqlite";
    ini << "[Profile" << i << "]\nName=perfil" << i << "\nIsRelative=1\nPath=" << nome << "\n\n";
  }
  ini.close();

  const std::string idNssdb = impressaoDe(nssdb.cadeia.folha.der);
  const std::string idDistante = impressaoDe(distante.der);
  auto assinar = [](const std::string& id) {
    return pedido("assinar", R"({"id":")" + id + R"(","hash_b64":")" + b64De(teste::sha256("doc")) +
                                 R"(","documento":"a.pdf"})");
  };
  Chamada c{kAssinadorTeste, {std::string(kOrigemExtensao) + "/"}, "", casa.ambiente()};
  c.entrada = quadro(pedido("listar")) + quadro(pedido("listar")) + quadro(assinar(idNssdb)) +
              quadro(assinar(idDistante)) + quadro(assinar(idNssdb));
  c.ambiente.emplace_back("KOV_TESTE_RESPOSTA", "confirmar");
  const Fim f = rodar(c);
  EXPECT_FALSE(f.estourou);
  EXPECT_EQ(f.status, 0) << f.erro;
  const std::vector<std::string> r = quadros(f.saida);
  ASSERT_EQ(r.size(), 5u) << f.saida;
  for (int i : {0, 1}) {
    EXPECT_NE(r[i].find(R"({"ok":true)"), std::string::npos) << r[i];
    EXPECT_NE(r[i].find(idNssdb), std::string::npos) << r[i];
    EXPECT_NE(r[i].find(idDistante), std::string::npos) << r[i];
  }
  for (int i : {2, 3, 4}) {
    EXPECT_NE(r[i].find(R"({"ok":true,"dados":{"assinatura_b64":)"), std::string::npos) << r[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Caixa, MuitosPerfis,
                         testing::Values(CasoPerfis{"todos_bons", -1},
                                         // NSS refuses the whole first set of folders at once
                                         CasoPerfis{"um_quebrado_entre_os_primeiros", 3}),
                         NomeDoCaso());

// A database that cannot be opened is reported at every listing, never followed by a
// listing that answers an empty success as if there were nothing to read.
TEST(BancoQuebrado, CadaListagemDizOQueFalhou) {
  Casa casa;
  teste::PastaTemp quebrado;
  std::ofstream(quebrado.caminho() / "cert9.db") << "isto não é sqlite";
  casa.usarBanco(quebrado.caminho().string());
  Chamada c{kAssinadorTeste, {std::string(kOrigemExtensao) + "/"}, "", casa.ambiente()};
  c.entrada = quadro(pedido("listar")) + quadro(pedido("listar"));
  const Fim f = rodar(c);
  EXPECT_EQ(f.status, 0) << f.erro;
  const std::vector<std::string> r = quadros(f.saida);
  ASSERT_EQ(r.size(), 2u) << f.saida;
  for (const std::string& corpo : r) {
    EXPECT_NE(corpo.find(R"({"ok":false,"erro":"Não foi possível ler os certificados deste computador)"),
              std::string::npos)
        << corpo;
    EXPECT_NE(corpo.find(R"("codigo":"loja")"), std::string::npos) << corpo;
  }
}

}  // namespace
}  // namespace kov::caixa
