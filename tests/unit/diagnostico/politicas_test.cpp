/*
 * Table tests of bloqueioPorPolitica, which returns an empty string when the browser would start
 * the host and otherwise a reason naming the blocking policy. A further test checks
 * juntarPoliticas, which merges machine-level and user-level policies.
 */
#include <gtest/gtest.h>

#include "diagnostico/politicas.h"

namespace kov {
namespace {

constexpr const char* host = "br.com.kovpdf.assinador";
using Lista = std::optional<std::vector<std::string>>;

// Each unset optional means the policy is absent, while an empty list is a set policy. paraTodos
// says whether the host is installed for all users.
struct Caso {
  const char* nome;
  std::optional<bool> hostsDoUsuario;
  Lista permitidos;
  Lista bloqueados;
  bool paraTodos;
  const char* motivoContem;  ///< nullptr: the host may start
};

class Decisao : public testing::TestWithParam<Caso> {};

TEST_P(Decisao, BloqueiaSoQuandoONavegadorBloquearia) {
  const Caso& c = GetParam();
  // The browser name and origin stay fixed; only the three policies and paraTodos vary between
  // cases.
  const PoliticasNavegador p{"Google Chrome", {"origem"}, c.hostsDoUsuario, c.permitidos, c.bloqueados};
  const std::string motivo = bloqueioPorPolitica(p, host, c.paraTodos);
  if (c.motivoContem == nullptr) {
    EXPECT_EQ(motivo, "");
  } else {
    EXPECT_NE(motivo.find(c.motivoContem), std::string::npos) << motivo;
  }
}

// Only the host's own name in the allowlist lifts a "*" block, and a "*" in the allowlist does not
// count. Names match exactly and case-sensitively. An allowlist on its own never blocks. Disabled
// user-level hosts block only when the host is not installed for all users.
const Caso casos[] = {
    {"semPoliticas", {}, {}, {}, false, nullptr},
    {"curingaBloqueiaTodos", {}, {}, Lista{{"*"}}, false, "todos os assinadores nativos"},
    {"curingaComExcecao", {}, Lista{{host}}, Lista{{"*"}}, false, nullptr},
    {"nomeBloqueado", {}, {}, Lista{{"outro.host", host}}, false, "NativeMessagingBlocklist bloqueia br.com"},
    {"nomeBloqueadoPermitido", {}, Lista{{host}}, Lista{{host}}, false, nullptr},
    {"curingaNaListaDePermitidosNaoPermite", {}, Lista{{"*"}}, Lista{{"*"}}, true, "incluir br.com.kovpdf.assinador"},
    {"outroHostPermitidoNaoBasta", {}, Lista{{"outro.host"}}, Lista{{"*"}}, true, "NativeMessagingAllowlist"},
    {"outroHostBloqueado", {}, {}, Lista{{"outro.host"}}, false, nullptr},
    {"listaDePermitidosSozinhaNaoBloqueia", {}, Lista{{"outro.host"}}, {}, false, nullptr},
    {"hostsDoUsuarioDesativadosComInstalacaoDoUsuario", false, {}, {}, false, "NativeMessagingUserLevelHosts"},
    {"hostsDoUsuarioDesativadosComInstalacaoParaTodos", false, {}, {}, true, nullptr},
    {"hostsDoUsuarioAtivados", true, {}, {}, false, nullptr},
    {"nomeParecidoNaoBloqueia", {}, {}, Lista{{"br.com.kovpdf.assinador2", "BR.COM.KOVPDF.ASSINADOR"}}, false, nullptr},
};

// The case name becomes the test name, so each nome must be a unique identifier.
INSTANTIATE_TEST_SUITE_P(Politicas, Decisao, testing::ValuesIn(casos),
                         [](const testing::TestParamInfo<Caso>& i) { return std::string(i.param.nome); });

// Where the machine policy sets a value it wins, including false for user-level hosts and the "*"
// blocklist over the user's empty one. The user's allowlist fills in the machine's unset one, and
// origens lists the machine's entries first.
TEST(JuntarPoliticas, AMaisForteValeEAFracaCompletaOQueFalta) {
  const PoliticasNavegador maquina{"Microsoft Edge", {"HKLM"}, false, {}, Lista{{"*"}}};
  const PoliticasNavegador usuario{"Microsoft Edge", {"HKCU"}, true, Lista{{host}}, Lista{}};
  const PoliticasNavegador r = juntarPoliticas(maquina, usuario);
  EXPECT_EQ(r.hostsDoUsuario, false);
  EXPECT_EQ(r.bloqueados, Lista{{"*"}});
  EXPECT_EQ(r.permitidos, Lista{{host}});
  EXPECT_EQ(r.origens, (std::vector<std::string>{"HKLM", "HKCU"}));
}

}  // namespace
}  // namespace kov
