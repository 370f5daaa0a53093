// Core Foundation bridge, the two platform error kinds and MacError.
#include <gtest/gtest.h>

#include "certstore/apple/cf_bridge.h"
#include "plataforma_limpa.h"

namespace kov::teste {
namespace {

using certstore::CfError;
using certstore::CFRef;
using certstore::MacError;
using certstore::newOsStatus;

class ErrosPlataforma : public PlataformaLimpa {};

TEST_F(ErrosPlataforma, Textos) {
  struct Caso {
    Erro e;
    const char* texto;
  } casos[] = {
      {newOsStatus(-25300), "OSStatus -25300"},
      {newOsStatus(128), "OSStatus 128"},
      {std::make_shared<CfError>("NSOSStatusErrorDomain", -25300, ""), "CFError NSOSStatusErrorDomain -25300"},
      {std::make_shared<CfError>("CryptoTokenKit", -4, "PIN entry cancelled"),
       "CFError CryptoTokenKit -4 (PIN entry cancelled)"},
      {std::make_shared<CfError>("D", 4294967296LL, ""), "CFError D 4294967296"},
  };
  for (const auto& c : casos) EXPECT_EQ(c.e->Error(), c.texto);
}

// An error that wraps several others, to walk a branching chain.
class Varios final : public NoErro {
 public:
  explicit Varios(std::vector<Erro> v) : v_(std::move(v)) {}
  std::string Error() const override { return "varios"; }
  std::vector<Erro> Unwrap() const override { return v_; }

 private:
  std::vector<Erro> v_;
};

TEST_F(ErrosPlataforma, MacErrorAchaODominioECodigo) {
  const Erro token = std::make_shared<CfError>("CryptoTokenKit", -4, "x");
  struct Caso {
    const char* nome;
    Erro e;
    std::string dominio;
    std::int64_t codigo;
    bool achou;
  } casos[] = {
      {"status embrulhado", embrulhar("falhou", newOsStatus(-128)), "NSOSStatusErrorDomain", -128, true},
      {"CfError embrulhado duas vezes", comContexto("a", comContexto("b", token)), "CryptoTokenKit", -4, true},
      {"nenhum dos dois", embrulhar("x", novoErro("y")), "", 0, false},
      {"vazio", nullptr, "", 0, false},
      // A status met first along the chain still loses to a CFError found later.
      {"CfError vence status", std::make_shared<Varios>(std::vector<Erro>{newOsStatus(-25300), embrulhar("z", token)}),
       "CryptoTokenKit", -4, true},
      {"status positivo grande", newOsStatus(2147483647), "NSOSStatusErrorDomain", 2147483647, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto r = MacError(c.e);
    EXPECT_EQ(r.domain, c.dominio) << c.nome;
    EXPECT_EQ(r.code, c.codigo) << c.nome;
    EXPECT_EQ(r.found, c.achou) << c.nome;
  }
}

class Ponte : public PlataformaLimpa {};

TEST_F(Ponte, CfErrorErrorCopiaEDevolveTudoQueCopiou) {
  EXPECT_EQ(certstore::cfErrorError(nullptr), nullptr);

  struct Caso {
    std::optional<std::string> descricao;
    const char* desc;
  } casos[] = {
      {"Operação cancelada", "Operação cancelada"},
      // Without a text of its own the platform still describes the error (never NULL), in
      // the user's language; the copy goes through the buffer, as the text is not ASCII.
      {std::nullopt, "A operação não pôde ser concluída. (CryptoTokenKit erro -4.)"},
  };
  for (const auto& c : casos) {
    CFErrorRef e = rot::criarErro("CryptoTokenKit", -4, c.descricao);
    Erro r = certstore::cfErrorError(e);
    ASSERT_NE(r, nullptr);
    const auto* ce = dynamic_cast<const CfError*>(r.get());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->domain, "CryptoTokenKit");
    EXPECT_EQ(ce->code, -4);
    EXPECT_EQ(ce->desc, c.desc);
    EXPECT_EQ(r->Error(), std::string("CFError CryptoTokenKit -4 (") + c.desc + ")");
    // The error object still belongs to the caller: one reference, and its description
    // copy was released (the fixture counts the rest once `e` goes).
    EXPECT_EQ(rot::contagem(e), 1);
    if (c.descricao) {
      CFStringRef d = CFErrorCopyDescription(e);
      EXPECT_EQ(rot::contagem(d), 2);  // the error's own + this copy
      CFRelease(d);
    }
    CFRelease(e);
  }
}

TEST_F(Ponte, CfStringToUTF8PelosDoisCaminhos) {
  EXPECT_EQ(certstore::cfStringToUTF8(nullptr), "");
  struct Caso {
    std::string bytes;
    bool direto;  // the platform may hand out its inner buffer
    bool falhaCopia;
    std::string esperado;
    bool copia;  // read through the caller's buffer
  } casos[] = {
      {"NSOSStatusErrorDomain", true, false, "NSOSStatusErrorDomain", false},
      {"NSOSStatusErrorDomain", false, false, "NSOSStatusErrorDomain", true},
      // Text outside ASCII never comes by the inner pointer.
      {"ação € 𝄞", true, false, "ação € 𝄞", true},
      {"ação € 𝄞", false, false, "ação € 𝄞", true},
      {"", false, false, "", true},
      {std::string("ab\0cd", 5), true, false, "ab", false},
      {std::string("ab\0cd", 5), false, false, "ab", true},
      {"texto", false, true, "", true},
      {"cartão", true, true, "", true},
  };
  for (const auto& c : casos) {
    rot::ponteiroDireto(c.direto);
    rot::falharGetCString(c.falhaCopia);
    CFStringRef s = rot::criarTexto(c.bytes);
    const int antes = rot::chamadas("CFStringGetCString");
    EXPECT_EQ(certstore::cfStringToUTF8(s), c.esperado) << c.bytes;
    EXPECT_EQ(rot::chamadas("CFStringGetCString") - antes, c.copia ? 1 : 0) << c.bytes;
    if (c.copia) {
      // Worst case of 3 bytes per UTF-16 unit, plus the terminating zero.
      EXPECT_EQ(rot::ultimoTamanhoBuffer(), CFStringGetLength(s) * 3 + 1) << c.bytes;
    }
    EXPECT_EQ(rot::contagem(s), 1);
    CFRelease(s);
  }
}

TEST_F(Ponte, DadosIdaEVolta) {
  const Bytes cheio = {0x00, 0x01, 0xfe, 0xff, 0x00};
  for (const Bytes& b : {Bytes{}, cheio}) {
    auto d = certstore::bytesToCFData(b);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(*d);
    EXPECT_EQ(CFDataGetLength(d->get()), static_cast<CFIndex>(b.size()));
    EXPECT_EQ(certstore::cfDataToBytes(d->get()), b);
  }
}

TEST_F(Ponte, DadosCopiaOsBytes) {
  Bytes b = {1, 2, 3};
  auto d = certstore::bytesToCFData(b);
  ASSERT_TRUE(d.has_value());
  b[0] = 9;
  EXPECT_EQ(certstore::cfDataToBytes(d->get()), (Bytes{1, 2, 3}));
}

TEST_F(Ponte, DadosQueAPlataformaNaoCria) {
  rot::falharCFDataCreate(true);
  auto d = certstore::bytesToCFData(Bytes{1, 2, 3});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error()->Error(), "error creatin cfdata");
}

TEST_F(Ponte, DicionarioComAsEntradasDoMapa) {
  const std::map<CFTypeRef, CFTypeRef> m = {
      {kSecClass, kSecClassIdentity}, {kSecReturnRef, kCFBooleanTrue}, {kSecMatchLimit, kSecMatchLimitAll}};
  auto d = certstore::mapToCFDictionary(m);
  ASSERT_TRUE(d);
  EXPECT_EQ(rot::conteudo(d.get()), m);

  rot::falharCFDictionaryCreate(true);
  EXPECT_FALSE(certstore::mapToCFDictionary(m));
}

TEST_F(Ponte, CFRefSoltaUmaVezENuncaNULL) {
  CFStringRef s = rot::criarTexto("x");
  {
    auto emprestado = CFRef<CFStringRef>::Retain(s);
    EXPECT_EQ(rot::contagem(s), 2);
    CFRef<CFStringRef> movido = std::move(emprestado);
    EXPECT_FALSE(emprestado);
    EXPECT_EQ(rot::contagem(s), 2);
    auto vazio = CFRef<CFStringRef>::Adopt(nullptr);
    auto tambem = CFRef<CFStringRef>::Retain(nullptr);
    movido = std::move(vazio);
    EXPECT_EQ(rot::contagem(s), 1);
  }
  EXPECT_EQ(rot::contagem(s), 1);
  auto dono = CFRef<CFStringRef>::Adopt(s);
  *dono.Out() = rot::criarTexto("y");  // reusing an out slot drops the old object first
  EXPECT_EQ(rot::contagem(s), 0);
}

}  // namespace
}  // namespace kov::teste
