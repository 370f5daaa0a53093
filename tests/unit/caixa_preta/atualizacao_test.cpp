// The update actions of the running host in a build with the update road off.
#include <gtest/gtest.h>

#include <string>

#include "apoio_caixa_preta.h"

namespace kov::caixa {
namespace {

TEST(AtualizacaoDesligada, RespondeAVersaoEmbutidaSemRedeNemDialogo) {
  if (!KOV_SEM_ATUALIZACAO) GTEST_SKIP() << "this build has the update road on";
  Casa casa;
  Chamada c{kAssinadorTeste, {}, quadro(pedido("verificar_atualizacao")) + quadro(pedido("atualizar")),
            casa.ambiente()};
  Fim f = rodar(c);
  EXPECT_FALSE(f.estourou);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.erro, "");
  auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], R"({"ok":true,"dados":{"nova":"","tamanho":0,"versao":"1.4.1"}})");
  EXPECT_EQ(r[1], R"({"ok":true,"dados":{"atualizado":true,"versao":"1.4.1"}})");
  EXPECT_TRUE(lerDialogos(casa.dialogos()).empty());
}

}  // namespace
}  // namespace kov::caixa
