// The answer channel belongs to the host: what a library loaded into it prints, on
// standard output or standard error, never reaches the browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apoio_caixa_preta.h"
#include "comum/json_leitor.h"

namespace kov::caixa {
namespace {

TEST(CanalDoHost, ImpressaoDeBibliotecaNaoChegaAoNavegador) {
  const BancoDeTeste& banco = BancoDeTeste::unico();
  Casa casa;
  casa.usarBanco(banco.banco.pasta());
  const std::filesystem::path ruido = casa.raiz() / "ruido";
  const std::string id = impressaoDe(banco.cadeia.folha.der);
  const Bytes digest = teste::sha256("documento");
  Chamada c{kAssinadorTeste, {std::string(kOrigemExtensao) + "/"}, "", casa.ambiente()};
  c.entrada = quadro(pedido("listar")) +
              quadro(pedido("assinar", R"({"id":")" + id + R"(","hash_b64":")" + b64De(digest) +
                                           R"(","documento":"a.pdf"})")) +
              quadro(pedido("listar"));
  c.ambiente.emplace_back("KOV_TESTE_RESPOSTA", "confirmar");
  c.ambiente.emplace_back("KOV_TESTE_RUIDO", ruido.string());
  c.ambiente.emplace_back("LD_PRELOAD", KOV_RUIDO_PRELOAD);
  // A sanitizer build's runtime wants to be first; the order does not matter here.
  c.ambiente.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
  const Fim f = rodar(c);
  EXPECT_FALSE(f.estourou);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.erro, "");

  // The library did print, while the store opened the database.
  std::ifstream registro(ruido);
  const std::string impresso((std::istreambuf_iterator<char>(registro)), std::istreambuf_iterator<char>());
  ASSERT_NE(impresso, "") << "the preloaded library never ran";

  const std::vector<std::string> r = quadros(f.saida);
  ASSERT_EQ(r.size(), 3u) << f.saida;
  for (const std::string& corpo : r) {
    auto v = json::ler(corpo);
    ASSERT_TRUE(v.has_value()) << corpo;
    const json::Valor* ok = v->membro("ok");
    ASSERT_NE(ok, nullptr) << corpo;
    EXPECT_TRUE(ok->booleano) << corpo;
  }
  EXPECT_NE(r[0].find(id), std::string::npos) << r[0];
  EXPECT_NE(r[1].find("assinatura_b64"), std::string::npos) << r[1];
  EXPECT_EQ(r[2], r[0]);
}

}  // namespace
}  // namespace kov::caixa
