// The macOS flavour run as the browser runs it: listing, signing, refusal and every row of
// the macOS error tables, over a scripted keychain and a scripted osascript; and the
// registration with the macOS browser folders.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apoio/fabrica_certificados.h"
#include "apoio/nomes.h"
#include "apoio_execucao.h"
#include "comum/json.h"

namespace kov::caixa {
namespace {

namespace fs = std::filesystem;
using teste::NomeDoCaso;
using teste::PrintTo;

constexpr const char* kAssinadorMacTeste = KOV_ASSINADOR_MAC_TESTE;
constexpr const char* kRecusado = R"({"ok":false,"erro":"A assinatura foi cancelada.","codigo":"recusado"})";
constexpr const char* kKeychainProvider = "Apple Keychain (arquivo)";
constexpr const char* kTokenProvider = "Apple CryptoTokenKit (token ou cartão)";

// Walks nested object members in order, for example {"dados", "certificados"} reaches
// v["dados"]["certificados"]; it gives nullptr as soon as a step is missing or lands on a
// non-object, and an empty key list gives &v itself.
const json::Valor* caminho(const json::Valor& v, std::initializer_list<std::string_view> chaves) {
  const json::Valor* p = &v;
  for (auto c : chaves) {
    if (p == nullptr || p->tipo != json::Tipo::Objeto) return nullptr;
    p = p->membro(c);
  }
  return p;
}

// Builds the "dados" of an "assinar" request by plain concatenation, with nothing escaped, so `id`
// and `documento` must hold no quote or backslash; the digest travels as base64.
std::string dadosAssinar(const std::string& id, BytesVista digest, const std::string& documento) {
  return R"({"id":")" + id + R"(","hash_b64":")" + b64De(digest) + R"(","documento":")" + documento + "\"}";
}

// The certificates of every case, made once: a keychain identity under an ICP-Brasil test
// chain, and a token identity under the same intermediate.
struct Certificados {
  teste::Cadeia cadeia;
  teste::CertTeste token;
  // A function-local static, built on first use, so every case shares the same keys, certificates
  // and fingerprints.
  static const Certificados& unicos() {
    static const Certificados c;
    return c;
  }

 private:
  // One Opcoes is reused for both issues: the token certificate keeps the key usage set here,
  // while the subject, key and serial (30, then 31) are replaced.
  Certificados() {
    teste::Opcoes o;
    o.sujeito = {{"C", "BR"}, {"O", "Empresa de Teste"}, {"CN", "Maria do Chaveiro"}};
    o.usoChave = 1 | 2;  // digitalSignature, contentCommitment
    o.chave = teste::chaveFixa(teste::Algoritmo::RSA, 1);
    o.serie = 30;
    cadeia = teste::novaCadeia(o, "ICP-Brasil de Teste");
    o.sujeito = {{"C", "BR"}, {"CN", "João do Token"}};
    o.chave = teste::chaveFixa(teste::Algoritmo::RSA, 2);
    o.serie = 31;
    // Issued by the chain's intermediate but given no "cadeia" lines in the script, so only the
    // keychain identity carries a chain.
    token = teste::emitir(o, &cadeia.intermediario);
  }
};

class Mac : public testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX inside `modelo`'s own buffer; if it fails, the ASSERT ends SetUp
  // and the case does not run.
  void SetUp() override {
    std::string modelo = (fs::temp_directory_path() / "kov-mac-XXXXXX").string();
    ASSERT_NE(::mkdtemp(modelo.data()), nullptr);
    pasta_ = modelo;
    fs::create_directories(pasta_ / "home");
  }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(pasta_, ec);
  }

  static const Certificados& certs() { return Certificados::unicos(); }
  // An identity's id is the host's fingerprint of its certificate's DER, which is how listing
  // answers and signing requests name it.
  static std::string idChaveiro() { return impressaoDe(certs().cadeia.folha.der); }
  static std::string idToken() { return impressaoDe(certs().token.der); }

  // Writes `c`'s certificate and key beside the script; gives "<cert> <key>".
  std::string arquivos(const teste::CertTeste& c, const std::string& nome) const {
    // Files are named by `nome` inside the case folder, so a second call with the same name
    // rewrites the same pair.
    const fs::path der = pasta_ / (nome + ".der");
    const fs::path pem = pasta_ / (nome + ".pem");
    // The temporary stream is flushed and closed at the end of this statement, before any script
    // naming the file is read.
    std::ofstream(der, std::ios::binary).write(reinterpret_cast<const char*>(c.der.data()),
                                               static_cast<std::streamsize>(c.der.size()));
    FILE* f = std::fopen(pem.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f) {
      // Written with no cipher and no password, which the scripted keychain can read back with
      // PEM_read_PrivateKey and no callback.
      EXPECT_EQ(PEM_write_PrivateKey(f, c.chave.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
      std::fclose(f);
    }
    return der.string() + " " + pem.string();
  }
  // Writes both files but keeps only the certificate path, the text before the first space of
  // "<cert> <key>"; this, like the script's whitespace-split fields, needs the temporary folder's
  // path to hold no space.
  std::string cadeia(const teste::CertTeste& c, const std::string& nome) const {
    const std::string ambos = arquivos(c, nome);
    return "cadeia " + ambos.substr(0, ambos.find(' ')) + "\n";
  }
  // Both identities, the keychain one with its whole chain as the trust engine builds it.
  std::string chaveiroEToken() const {
    const auto& cad = certs().cadeia;
    // The "cadeia" lines must follow their identity line, because the script attaches each one to
    // the identity declared last; the chain is leaf, intermediate, root, and the leaf's files are
    // rewritten under the same name.
    return "identidade chaveiro " + arquivos(cad.folha, "folha") + "\n" + cadeia(cad.folha, "folha") +
           cadeia(cad.intermediario, "intermediario") + cadeia(cad.raiz, "raiz") + "identidade token " +
           arquivos(certs().token, "token") + "\n";
  }

  struct Execucao {
    std::vector<std::string> respostas;
    std::vector<Dialogo> dialogos;
  };
  // Runs the test build of the host with `roteiro` as its keychain, one frame per body.
  Execucao servir(const std::string& roteiro, const std::vector<std::string>& corpos,
                  const char* resposta = "confirmar") const {
    std::ofstream(pasta_ / "chaveiro.txt") << roteiro;
    // The one argument is the extension origin followed by "/", as the browser passes it.
    Chamada c{kAssinadorMacTeste, {std::string(kOrigemExtensao) + "/"}, "", ambiente()};
    for (const auto& b : corpos) c.entrada += quadro(b);
    c.ambiente.emplace_back("KOV_TESTE_CHAVEIRO", (pasta_ / "chaveiro.txt").string());
    // `resposta` tells the scripted osascript how to answer the confirmation; "confirmar" unless a
    // case asks otherwise.
    c.ambiente.emplace_back("KOV_TESTE_RESPOSTA", resposta);
    Fim f = rodar(c);
    EXPECT_FALSE(f.estourou);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.erro, "");
    Execucao e{quadros(f.saida), lerDialogos(pasta_ / "dialogos")};
    EXPECT_EQ(e.respostas.size(), corpos.size());
    return e;
  }
  // HOME points into the case folder, so registration writes only there, and dialogs are recorded
  // under "dialogos".
  std::vector<std::pair<std::string, std::string>> ambiente() const {
    return {{"HOME", (pasta_ / "home").string()}, {"KOV_TESTE_DIALOGOS", (pasta_ / "dialogos").string()}};
  }

  fs::path pasta_;
};

struct CasoLista {
  const char* nome;
  bool escopoComTokens;
  const char* tipoToken;
  const char* provedorToken;
};

class Listagem : public Mac, public testing::WithParamInterface<CasoLista> {};

TEST_P(Listagem, ChaveiroETokenComProvedorECadeia) {
  const CasoLista& k = GetParam();
  // With "escopo-com-tokens" the keychain search also returns the token's identity, which changes
  // how that identity is reported.
  const std::string roteiro = chaveiroEToken() + (k.escopoComTokens ? "escopo-com-tokens\n" : "");
  auto e = servir(roteiro, {pedido("listar")});
  ASSERT_EQ(e.respostas.size(), 1u);
  auto v = json::ler(e.respostas[0]);
  ASSERT_TRUE(v.has_value()) << e.respostas[0];
  const json::Valor* lista = caminho(*v, {"dados", "certificados"});
  ASSERT_NE(lista, nullptr) << e.respostas[0];
  ASSERT_EQ(lista->itens.size(), 2u) << e.respostas[0];
  auto texto = [](const json::Valor& item, std::string_view chave) {
    const json::Valor* m = item.membro(chave);
    return m ? m->texto : std::string("(absent)");
  };
  // Items are matched by id, so their order in the answer does not matter; slot 0 is the keychain
  // identity, slot 1 the token one.
  const json::Valor* achados[2] = {nullptr, nullptr};
  for (const auto& item : lista->itens) {
    if (texto(item, "id") == idChaveiro()) achados[0] = &item;
    if (texto(item, "id") == idToken()) achados[1] = &item;
  }
  ASSERT_TRUE(achados[0] && achados[1]) << e.respostas[0];
  const json::Valor& chaveiro = *achados[0];
  const json::Valor& token = *achados[1];
  EXPECT_EQ(texto(chaveiro, "tipo"), "A1");
  EXPECT_EQ(texto(chaveiro, "provedor"), kKeychainProvider);
  std::vector<std::string> lida;
  for (const auto& c : chaveiro.membro("cadeia_b64")->itens) lida.push_back(c.texto);
  const auto& cad = certs().cadeia;
  // The expected chain holds only the intermediate and the root, although the script's chain
  // starts with the leaf.
  EXPECT_EQ(lida, (std::vector<std::string>{b64De(cad.intermediario.der), b64De(cad.raiz.der)}));

  EXPECT_EQ(texto(token, "tipo"), k.tipoToken);
  EXPECT_EQ(texto(token, "provedor"), k.provedorToken);
  // Listing never asks for confirmation.
  EXPECT_TRUE(e.dialogos.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Casos, Listagem,
    testing::Values(CasoLista{"token pela busca do token", false, "A3", kTokenProvider},
                    // The default scope of a Mac may list the token's identities itself: the
                    // keychain pass finds them first, and they are shown as keychain ones.
                    CasoLista{"token também no escopo padrão", true, "A1", kKeychainProvider}),
    NomeDoCaso());

TEST_F(Mac, ListagemQueOChaveiroRecusa) {
  // Both searches fail with scripted statuses; the expected answer names only the keychain's
  // status.
  auto e = servir("busca chaveiro -25308\nbusca token -34018\n", {pedido("listar")});
  ASSERT_EQ(e.respostas.size(), 1u);
  EXPECT_EQ(e.respostas[0],
            R"({"ok":false,"erro":"Não foi possível ler os certificados deste computador (OSStatus -25308).",)"
            R"("codigo":"loja"})");
}

struct CasoAssina {
  const char* nome;
  bool token;
  int documentos;  // 0: "assinar"; otherwise "assinar_lote" with that many items
};

class Assinatura : public Mac, public testing::WithParamInterface<CasoAssina> {};

TEST_P(Assinatura, DepoisDeConfirmarComAChaveDaIdentidade) {
  const CasoAssina& k = GetParam();
  const std::string id = k.token ? idToken() : idChaveiro();
  const Bytes& der = k.token ? certs().token.der : certs().cadeia.folha.der;
  std::vector<Bytes> digests;
  std::string corpo;
  // With 0 documents one "assinar" request is sent, otherwise an "assinar_lote" whose items, named
  // d0.pdf, d1.pdf, and so on, keep the order of `digests`.
  if (k.documentos == 0) {
    digests.push_back(teste::sha256("contrato de locação"));
    corpo = pedido("assinar", dadosAssinar(id, digests[0], "contrato.pdf"));
  } else {
    std::string itens;
    for (int i = 0; i < k.documentos; ++i) {
      digests.push_back(teste::sha256("documento " + std::to_string(i)));
      itens += (i ? "," : "") + std::string(R"({"hash_b64":")") + b64De(digests.back()) +
               R"(","documento":"d)" + std::to_string(i) + R"(.pdf"})";
    }
    corpo = pedido("assinar_lote", R"({"id":")" + id + R"(","itens":[)" + itens + "]}");
  }
  auto e = servir(chaveiroEToken(), {corpo});
  ASSERT_EQ(e.respostas.size(), 1u);
  auto v = json::ler(e.respostas[0]);
  ASSERT_TRUE(v.has_value()) << e.respostas[0];
  const json::Valor* ok = caminho(*v, {"ok"});
  ASSERT_TRUE(ok != nullptr && ok->booleano) << e.respostas[0];
  const json::Valor* cert = caminho(*v, {"dados", "certificado_b64"});
  ASSERT_NE(cert, nullptr) << e.respostas[0];
  EXPECT_EQ(cert->texto, b64De(der));
  std::vector<std::string> assinaturas;
  if (k.documentos == 0) {
    const json::Valor* a = caminho(*v, {"dados", "assinatura_b64"});
    ASSERT_NE(a, nullptr) << e.respostas[0];
    assinaturas.push_back(a->texto);
  } else {
    const json::Valor* l = caminho(*v, {"dados", "assinaturas_b64"});
    ASSERT_NE(l, nullptr) << e.respostas[0];
    for (const auto& a : l->itens) assinaturas.push_back(a.texto);
  }
  ASSERT_EQ(assinaturas.size(), digests.size());
  // Each signature is checked, in item order, against the certificate the answer returned, not the
  // one the test expected.
  for (std::size_t i = 0; i < digests.size(); ++i) EXPECT_TRUE(assinaturaConfere(cert->texto, digests[i], assinaturas[i])) << i;

  // One confirmation through osascript: the script's lines, then the title and the text as
  // the script's own arguments.
  ASSERT_EQ(e.dialogos.size(), 1u);
  const auto& args = e.dialogos[0].args;
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "-e");
  if (k.documentos == 0) {
    // The dialog text is the last argument; it must show the digest's code and the document name,
    // which is checked only for a single document.
    const std::string& textoDialogo = args.back();
    EXPECT_NE(textoDialogo.find(codigoDe(digests[0])), std::string::npos) << textoDialogo;
    EXPECT_NE(textoDialogo.find("contrato.pdf"), std::string::npos) << textoDialogo;
  }
}

INSTANTIATE_TEST_SUITE_P(Casos, Assinatura,
                         testing::Values(CasoAssina{"chaveiro", false, 0}, CasoAssina{"token", true, 0},
                                         CasoAssina{"lote no token", true, 3}),
                         NomeDoCaso());

TEST_F(Mac, RecusaNaoAssinaNada) {
  const Bytes digest = teste::sha256("x");
  // Refused, gave up, or osascript could not show the dialog: nothing is signed. The script
  // makes any signing call fail loudly, so a signature made anyway would show.
  for (const char* resposta : {"recusar", "expirar", "erro"}) {
    // Every signing outcome in the script is an error, so any signature actually attempted would
    // turn the expected refusal into a different answer.
    auto e = servir(chaveiroEToken() + "assinatura erro -1 NaoDeviaAssinar\n",
                    {pedido("assinar", dadosAssinar(idChaveiro(), digest, "a.pdf"))}, resposta);
    ASSERT_EQ(e.respostas.size(), 1u) << resposta;
    EXPECT_EQ(e.respostas[0], kRecusado) << resposta;
    // Clears the recorded dialogs so they do not pile up across the three runs.
    fs::remove(pasta_ / "dialogos");
  }
}

// Every row of the two macOS tables, and what lies just outside them, in one run: each
// request is confirmed and its signing call fails with the next scripted platform error.
TEST_F(Mac, ErrosDoMacNasMensagensAoUsuario) {
  const std::string kTokenAusente = "O token ou cartão não foi encontrado. Conecte-o e tente de novo.";
  const std::string kChaveAusente =
      "A chave deste certificado não está disponível (token desconectado ou certificado sem chave privada).";
  struct Caso {
    long codigo;
    const char* dominio;
    std::string erro;
    const char* codigoResposta;
  } casos[] = {
      {-7, "CryptoTokenKit", kTokenAusente, "token_ausente"},
      {-6, "com.apple.CryptoTokenKit", kChaveAusente, "chave_ausente"},
      {-5, "CryptoTokenKit",
       "PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado.", "pin_incorreto"},
      {-4, "CryptoTokenKit", "A digitação do PIN foi cancelada. Nada foi assinado.", "recusado"},
      {-2, "TKErrorDomain", kTokenAusente, "token_ausente"},
      {-25308, "NSOSStatusErrorDomain",
       "O macOS não deixou pedir a senha agora. Desbloqueie o Mac e tente de novo.", "recusado"},
      {-25307, "NSOSStatusErrorDomain", kChaveAusente, "chave_ausente"},
      {-25300, "NSOSStatusErrorDomain", kChaveAusente, "chave_ausente"},
      {-25293, "NSOSStatusErrorDomain",
       "Senha ou PIN incorreto. Atenção: num token, depois de algumas tentativas erradas ele é bloqueado.",
       "pin_incorreto"},
      {-128, "NSOSStatusErrorDomain", "A digitação da senha ou do PIN foi cancelada. Nada foi assinado.", "recusado"},
      // Outside the tables: the platform's own description (never missing, here in
      // Portuguese) reaches the generic message.
      {-4, "XTKError",
       "O certificado não assinou: CFError XTKError -4 (A operação não pôde ser concluída. (XTKError erro -4.))",
       "assinatura"},
      {-3, "CryptoTokenKit",
       "O certificado não assinou: CFError CryptoTokenKit -3 (A operação não pôde ser concluída. "
       "(CryptoTokenKit erro -3.))",
       "assinatura"},
  };
  // One "assinatura erro" line per case, in table order, with no description; the i-th request
  // then takes the i-th outcome, and the generic message carries the platform's own description.
  std::string roteiro = chaveiroEToken();
  std::vector<std::string> corpos;
  for (const auto& c : casos) {
    roteiro += "assinatura erro " + std::to_string(c.codigo) + " " + c.dominio + "\n";
    // Every request goes to the token identity, and since each is confirmed, its signing call is
    // the one that meets the scripted error.
    corpos.push_back(pedido("assinar", dadosAssinar(idToken(), teste::sha256(c.dominio), "d.pdf")));
  }
  auto e = servir(roteiro, corpos);
  ASSERT_EQ(e.respostas.size(), std::size(casos));
  for (std::size_t i = 0; i < std::size(casos); ++i) {
    // The expected answer is built with the same JSON writer, so escaping and member order match
    // the host's output byte for byte.
    json::Escritor w;
    w.abrirObjeto().chave("ok").booleano(false).chave("erro").texto(casos[i].erro);
    w.chave("codigo").texto(casos[i].codigoResposta).fecharObjeto();
    EXPECT_EQ(e.respostas[i], w.tirar()) << casos[i].dominio << " " << casos[i].codigo;
  }
}

TEST_F(Mac, InstalaNasPastasDoMacComOCaminhoDoExecutavel) {
  const fs::path home = pasta_ / "home";
  const fs::path manifesto =
      home / "Library/Application Support/Google/Chrome/NativeMessagingHosts/br.com.kovpdf.assinador.json";
  // A quiet install with no extension step; the manifest must land in Chrome's folder under the
  // test HOME and carry the canonical path of the executable.
  Fim f = rodar({kAssinadorMacTeste, {"instalar", "--silencioso", "--sem-extensao"}, "", ambiente()});
  ASSERT_EQ(f.status, 0) << f.erro;
  std::ifstream m(manifesto);
  ASSERT_TRUE(m) << manifesto;
  const std::string doc((std::istreambuf_iterator<char>(m)), {});
  auto v = json::ler(doc);
  ASSERT_TRUE(v.has_value()) << doc;
  ASSERT_NE(v->membro("path"), nullptr) << doc;
  EXPECT_EQ(v->membro("path")->texto, fs::canonical(kAssinadorMacTeste).string());
  // The Edge folder must exist, while ".config" must not be created under HOME.
  EXPECT_TRUE(fs::exists(home / "Library/Application Support/Microsoft Edge/NativeMessagingHosts"));
  EXPECT_FALSE(fs::exists(home / ".config"));

  // Uninstalling must remove the manifest that was written.
  f = rodar({kAssinadorMacTeste, {"desinstalar"}, "", ambiente()});
  EXPECT_EQ(f.status, 0) << f.erro;
  EXPECT_FALSE(fs::exists(manifesto));
}

TEST_F(Mac, OExecutavelDoProdutoResponde) {
  // The flavour's product build: its own dialog runner path and an empty keychain.
  Fim f = rodar({KOV_ASSINADOR, {"versao"}, "", ambiente()});
  EXPECT_EQ(f.status, 0);
  // The "versao" output must contain the expected version string.
  EXPECT_NE(f.saida.find("1.4.1"), std::string::npos) << f.saida;
  Chamada c{KOV_ASSINADOR, {std::string(kOrigemExtensao) + "/"}, quadro(pedido("listar")), ambiente()};
  f = rodar(c);
  EXPECT_EQ(f.status, 0);
  auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 1u);
  // With no script, the listing answer is ok and its certificate list is empty.
  EXPECT_EQ(r[0], R"({"ok":true,"dados":{"certificados":[]}})");
  f = rodar({KOV_ASSINADOR, {"diagnostico"}, "", ambiente()});
  // The diagnostic output must name the macOS keychain.
  EXPECT_NE(f.saida.find("chaveiro do macOS"), std::string::npos) << f.saida;
}

}  // namespace
}  // namespace kov::caixa
