#include "apoio/cenarios_cartao.h"

#include <cstdio>
#include <cstdlib>

namespace kov::teste {

namespace {

constexpr unsigned kModuloEHospedeiro = kNoModulo | kNoHospedeiro;

}  // namespace

// The keypad rows take half a second at the reader, so that the host's scripted runner
// has recorded the notice before the host closes it.
const std::vector<CenarioCartao>& cenariosCartao() {
  static const std::vector<CenarioCartao> todos = {
      // nome, camadas, opcoes, pins, documentos, codigo, dialogosPin, textoNoPedido, avisos,
      // loginsUsuario, loginsContexto, textoDoErro, real, pedidoNoHospedeiro
      {"comum", kNoModulo | kNoCartaoReal, {}, {"1234"}, 1, "", 1, "\"Cartao KOV\"", 0, 1, 0, ""},
      {"sempre_autenticar", kModuloEHospedeiro, {{"sempre_autenticar", "1"}}, {"1234"}, 1, "", 1, "", 0, 1, 1, ""},
      {"sempre_autenticar_lote_50", kModuloEHospedeiro, {{"sempre_autenticar", "1"}}, {"1234"}, 50, "", 1, "", 0, 1,
       50, ""},
      {"ja_logado", kNoModulo, {{"ja_logado", "1"}}, {}, 3, "", 0, "", 0, 0, 0, ""},
      {"ja_logado_sempre_autenticar", kNoModulo, {{"ja_logado", "1"}, {"sempre_autenticar", "1"}}, {"1234"}, 3, "", 1,
       "", 0, 0, 3, ""},
      {"teclado", kModuloEHospedeiro, {{"teclado", "ok"}, {"teclado_ms", "500"}}, {}, 2, "", 0, "", 1, 1, 0, ""},
      {"teclado_sempre_autenticar", kNoModulo, {{"teclado", "ok"}, {"sempre_autenticar", "1"}}, {}, 3, "", 0, "", 4,
       1, 3, ""},
      {"teclado_cancelado", kModuloEHospedeiro, {{"teclado", "cancelar"}, {"teclado_ms", "500"}}, {}, 1, "recusado", 0,
       "", 1, 1, 0, "CKR_FUNCTION_CANCELED"},
      {"teclado_errado", kModuloEHospedeiro, {{"teclado", "errado"}, {"teclado_ms", "500"}}, {}, 1, "pin_incorreto", 0,
       "", 1, 1, 0, "CKR_PIN_INCORRECT"},
      // The host warns on its single-signature path too.
      {"poucas_tentativas", kModuloEHospedeiro, {{"restantes", "2"}}, {"1234"}, 1, "", 1,
       "Atenção: restam poucas tentativas antes de o PIN ser bloqueado.", 0, 1, 0, "", {}, "assinar"},
      {"ultima_tentativa", kModuloEHospedeiro, {{"restantes", "1"}}, {"1234"}, 1, "", 1,
       "Atenção: esta é a última tentativa antes de o PIN ser bloqueado.", 0, 1, 0, "", {}, "assinar"},
      {"bloqueado", kModuloEHospedeiro, {{"restantes", "0"}}, {"1234"}, 1, "pin_bloqueado", 0, "", 0, 0, 0, ""},
      {"pin_errado", kNoModulo | kNoCartaoReal, {}, {"4321"}, 1, "pin_incorreto", 1, "", 0, 1, 0, "CKR_PIN_INCORRECT",
       {.tentativas = 3, .pinErrado = true}},
      // On the real card the wrong PIN is its last try: it answers that the PIN is now blocked.
      {"pin_errado_ultima_tentativa", kNoCartaoReal, {}, {}, 1, "pin_bloqueado", 1, "", 0, 1, 0, "",
       {.tentativas = 1, .pinErrado = true}},
      {"pin_curto", kNoModulo, {}, {"12"}, 1, "pin_incorreto", 1, "", 0, 1, 0, "CKR_PIN_LEN_RANGE"},
      {"pin_com_letras", kNoModulo, {{"so_digitos", "1"}}, {"12ab"}, 1, "pin_incorreto", 1, "", 0, 1, 0,
       "CKR_PIN_INVALID"},
      {"sempre_autenticar_pin_longo_demais", kNoModulo, {{"sempre_autenticar", "1"}, {"pin_max", "6"}}, {"1234567"}, 2,
       "pin_incorreto", 1, "", 0, 1, 0, "CKR_PIN_LEN_RANGE"},
      // The host's PIN is longer than the card takes.
      {"pin_fora_do_tamanho", kNoHospedeiro, {{"pin_max", "8"}}, {}, 1, "pin_incorreto", 1, "", 0, 1, 0, ""},
      // Three signatures made, then the card is gone.
      {"retirado_no_meio_do_lote", kModuloEHospedeiro | kNoCartaoReal, {{"retirar_apos", "3"}}, {"1234"}, 6,
       "token_ausente", 1, "", 0, 1, 0, "CKR_DEVICE_REMOVED", {.retirarNaAssinatura = 4}},
      {"lote_de_50", kNoCartaoReal, {}, {}, 50, "", 1, "", 0, 1, 0, ""},
      {"buffer_exato", kNoModulo, {{"buffer_exato", "1"}}, {"1234"}, 2, "", 1, "", 0, 1, 0, ""},
      // Real reader stacks answer a pulled card with a general or device error; the slot
      // then says the card is gone, and no PIN is asked for a card that is not there.
      {"retirado_no_meio_do_lote_erro_geral", kNoModulo, {{"retirar_apos", "2"}, {"erro_retirado", "0x5"}}, {"1234"},
       5, "token_ausente", 1, "", 0, 1, 0, "CKR_GENERAL_ERROR"},
      {"retirado_antes_do_pin", kNoModulo, {{"retirar_em", "C_GetSessionInfo"}, {"erro_retirado", "0x5"}}, {"1234"},
       1, "token_ausente", 0, "", 0, 0, 0, ""},
      {"retirado_antes_do_teclado", kNoModulo,
       {{"teclado", "ok"}, {"retirar_em", "C_GetSessionInfo"}, {"erro_retirado", "0x5"}}, {}, 1, "token_ausente", 0,
       "", 0, 0, 0, ""},
      {"retirado_depois_do_login", kNoModulo, {{"retirar_em", "C_Login"}, {"erro_retirado", "0x5"}}, {"1234"}, 1,
       "token_ausente", 1, "", 0, 1, 0, "CKR_GENERAL_ERROR"},
      {"retirado_antes_do_pin_da_chave", kNoModulo,
       {{"sempre_autenticar", "1"}, {"retirar_em", "C_SignInit"}, {"erro_retirado", "0x5"}}, {"1234"}, 2,
       "token_ausente", 1, "", 0, 1, 1, "CKR_GENERAL_ERROR"},
      // Answered after 10 s, and the host still ends while the card sleeps.
      {"assinatura_que_nunca_volta", kNoHospedeiro, {{"dormir_C_Sign", "-1"}}, {}, 2, "token_ausente", 1, "", 0, 1, 0,
       ""},
  };
  return todos;
}

std::vector<CenarioCartao> cenariosCartao(CamadaCartao camada) {
  std::vector<CenarioCartao> r;
  for (const auto& c : cenariosCartao()) {
    if ((c.camadas & camada) != 0) r.push_back(c);
  }
  return r;
}

const CenarioCartao& cenarioCartao(std::string_view nome) {
  for (const auto& c : cenariosCartao()) {
    if (nome == c.nome) return c;
  }
  std::fprintf(stderr, "cenarios_cartao: no scenario %.*s\n", static_cast<int>(nome.size()), nome.data());
  std::abort();
}

}  // namespace kov::teste
