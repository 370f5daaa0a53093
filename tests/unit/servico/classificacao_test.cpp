// Signing errors turned into user messages and codes.
#include <gtest/gtest.h>

#include "servico/classificacao.h"

namespace kov {
namespace {

// Expected user-facing texts. They are compared for exact equality, so any change of wording in
// the classifier must be repeated here.
const char* const kCancelado = "A digitação do PIN foi cancelada. Nada foi assinado.";
const char* const kChave =
    "A chave deste certificado não está disponível (token desconectado ou certificado sem chave privada).";
const char* const kTempo = "O token não respondeu a tempo. Tente de novo.";
const char* const kToken = "O token ou cartão não foi encontrado. Conecte-o e tente de novo.";
const char* const kPin = "PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado.";
const char* const kBloqueado = "O PIN do token está bloqueado. Desbloqueie com o PUK no programa do fabricante.";

// Every listed value must give its own code and message. Any other value must give two empty
// strings, which is how an unrecognized code is reported.
TEST(ClassificarErroWindows, TabelaCompletaEVizinhos) {
  struct Caso {
    std::uint32_t valor;
    const char* codigo;
    const char* mensagem;
  };
  // 0x004C7 is 1223 written in hex, so it must classify like 1223. 0x000004C6, one below it, must
  // not.
  const Caso casos[] = {
      {1223, "recusado", kCancelado},         {0x800704C7, "recusado", kCancelado},
      {0x80090036, "recusado", kCancelado},   {0x8010006E, "recusado", kCancelado},
      {0x8009000D, "chave_ausente", kChave},  {0x80090016, "chave_ausente", kChave},
      {0x80092004, "chave_ausente", kChave},  {0x8010000A, "tempo", kTempo},
      {0x8010000C, "token_ausente", kToken},  {0x80100017, "token_ausente", kToken},
      {0x8010001D, "token_ausente", kToken},  {0x8010002E, "token_ausente", kToken},
      {0x80100066, "token_ausente", kToken},  {0x80100067, "token_ausente", kToken},
      {0x80100069, "token_ausente", kToken},  {0x8010006B, "pin_incorreto", kPin},
      {0x8010006C, "pin_bloqueado", kBloqueado},
      // Not in the table, among them values lying between listed ones.
      {0x80100068, "", ""}, {0x8010006A, "", ""}, {0x8010006D, "", ""}, {0, "", ""},
      {0x000004C6, "", ""}, {0xFFFFFFFF, "", ""}, {0x004C7, "recusado", kCancelado},
  };
  for (const Caso& c : casos) {
    const auto [codigo, mensagem] = classificarErroWindows(c.valor);
    // std::hex makes the failing value print in hex, the same base most of the table uses.
    EXPECT_EQ(codigo, c.codigo) << std::hex << c.valor;
    EXPECT_EQ(mensagem, c.mensagem) << std::hex << c.valor;
  }
}

// An error node that classifies itself and may wrap others.
class ErroClassificado : public NoErro, public Classificavel {
 public:
  // Test node that reports its own code and can hold inner errors, so the cases can build trees
  // that mix classified, Windows and plain errors.
  ErroClassificado(std::string codigo, std::vector<Erro> internos = {})
      : codigo_(std::move(codigo)), internos_(std::move(internos)) {}
  std::string Error() const override { return "classificado(" + codigo_ + ")"; }
  std::vector<Erro> Unwrap() const override { return internos_; }
  std::pair<std::string, std::string> Classificar() const override {
    // An empty code also yields an empty message. erroDeAssinatura then stops looking for
    // classifications but still tries Windows codes, as the cases below show.
    return {codigo_, codigo_.empty() ? "" : "mensagem de " + codigo_};
  }

 private:
  std::string codigo_;
  std::vector<Erro> internos_;
};

class ErroWindows : public NoErro, public ComCodigoWindows {
 public:
  explicit ErroWindows(std::uint32_t v) : v_(v) {}
  std::string Error() const override { return "windows"; }
  // Exposes a raw value that erroDeAssinatura maps with the same results as
  // classificarErroWindows; for example, 0x8010006B gives pin_incorreto and kPin.
  std::uint32_t CodigoWindows() const override { return v_; }

 private:
  std::uint32_t v_;
};

// Plain node with several inner errors and neither interface, used to test the order in which
// siblings are searched.
class ErroVarios : public NoErro {
 public:
  explicit ErroVarios(std::vector<Erro> internos) : internos_(std::move(internos)) {}
  std::string Error() const override { return "vários"; }
  std::vector<Erro> Unwrap() const override { return internos_; }

 private:
  std::vector<Erro> internos_;
};

// These helpers wrap each node in a shared pointer so error trees can be written inline in the
// case table.
Erro classificado(std::string codigo, std::vector<Erro> internos = {}) {
  return std::make_shared<ErroClassificado>(std::move(codigo), std::move(internos));
}
Erro windows(std::uint32_t v) { return std::make_shared<ErroWindows>(v); }
Erro varios(std::vector<Erro> e) { return std::make_shared<ErroVarios>(std::move(e)); }

// The cases set the search order. First comes the first classifiable node in depth-first
// pre-order, used only if its code is non-empty. Next comes the first Windows code in that same
// order, used only if the table knows it. Otherwise the result is code assinatura, with the fixed
// prefix followed by the error's full text.
TEST(ErroDeAssinatura, OrdemDeBuscaEQuedaParaOGenerico) {
  struct Caso {
    const char* nome;
    Erro erro;
    const char* mensagem;
    const char* codigo;
  };
  const Caso casos[] = {
      {"texto simples", novoErro("certificado não encontrado"),
       "O certificado não assinou: certificado não encontrado", "assinatura"},
      {"classificação própria", classificado("tempo"), "mensagem de tempo", "tempo"},
      {"classificação achada dentro do embrulho", comContexto("assinar", classificado("pin_incorreto")),
       "mensagem de pin_incorreto", "pin_incorreto"},
      {"primeira classificação vazia esconde a de dentro", classificado("", {classificado("tempo")}),
       "O certificado não assinou: classificado()", "assinatura"},
      {"classificação vazia cai no código Windows", classificado("", {windows(0x8010006B)}), kPin, "pin_incorreto"},
      {"código Windows fora da tabela", comContexto("x", windows(0x80100068)), "O certificado não assinou: x: windows",
       "assinatura"},
      {"só o primeiro código Windows conta", varios({windows(0x80100068), windows(1223)}),
       "O certificado não assinou: vários", "assinatura"},
      {"busca em profundidade antes do irmão", varios({varios({novoErro("a"), classificado("tempo")}),
                                                       classificado("recusado")}),
       "mensagem de tempo", "tempo"},
      {"irmão seguinte quando o primeiro não oferece", varios({novoErro("a"), windows(1223)}), kCancelado,
       "recusado"},
      {"classificação vence o código Windows", varios({windows(1223), classificado("tempo")}), "mensagem de tempo",
       "tempo"},
  };
  for (const Caso& c : casos) {
    const ResultadoAcao r = erroDeAssinatura(c.erro);
    // OK must be false and Dados empty for every case, whether classified or generic.
    EXPECT_FALSE(r.OK) << c.nome;
    EXPECT_EQ(r.Mensagem, c.mensagem) << c.nome;
    EXPECT_EQ(r.Codigo, c.codigo) << c.nome;
    EXPECT_FALSE(r.Dados) << c.nome;
  }
}

}  // namespace
}  // namespace kov
