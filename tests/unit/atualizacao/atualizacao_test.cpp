/*
 * Tests the update flow: version comparison, a build with updates switched off, and the full route
 * against a real HTTPS server on loopback. The Estrada fixture wires OpcoesAtualizacao to that
 * server. Downloads go through the real baixarCom. The installer launcher is a fake that records
 * each path and deadline and answers as the test sets it. The signature check reads the file from
 * disk and answers with the configured trust result. The cases fix the order atualizar must keep:
 * first check that a launcher exists, then fetch the manifest, then ask through LojaSoConfirma,
 * then download and compare the digest, then write to a fresh private temp folder, then check the
 * signature, then launch and map the exit code through falhaDoInstalador.
 */
#include "atualizacao/atualizacao.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>

#include "atualizacao/assinatura_editor.h"
#include "atualizacao/baixar_https.h"
#include "comum/cripto/resumo.h"
#include "comum/json_escritor.h"
#include "loja_so_confirma.h"
#include "servidor_https.h"

namespace kov {
namespace {

using teste::LojaSoConfirma;
using teste::RespostaHttp;
using teste::ServidorHttps;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every unusable manifest ends with this text and code "sem_conexao", for both
// verificarAtualizacao and atualizar.
constexpr const char* msgSemConexao = "Não foi possível verificar a versão nova agora. Confira a internet.";
// Used when the installer request itself fails, such as a 404; a body that downloads but fails the
// digest gets a different message.
constexpr const char* msgDownload = "Não foi possível baixar a versão nova. Tente de novo mais tarde.";

// ---------------------------------------------------------------------------------------
// Version comparison

struct CasoVersao {
  // Each row compares a with b; maior is the expected result of versaoMaior(a, b).
  const char* a;
  const char* b;
  bool maior;
};

// Parts are compared as integers, left to right, with missing parts counting as 0. So "1.4.10"
// beats "1.4.1" because 10 > 1, "1.4" and "1.4.0" are equal (neither is greater), "010" reads as
// 10 and beats 9, and a part that overflows int64 counts as 0, so the twenty-nines row loses to
// "1".
TEST(VersaoMaior, Tabela) {
  const CasoVersao casos[] = {
      {"1.4.10", "1.4.1", true},  {"1.4.1", "1.4.10", false}, {"1.4", "1.4.0", false},
      {"1.4.0", "1.4", false},    {"1.5", "1.4.9", true},     {"1.4.9", "1.5", false},
      {"1.4.1", "1.4.1", false},  {"2", "1.99.99", true},     {"1.4.1.1", "1.4.1", true},
      {"1.4.1", "1.4.1.0.0", false},
      // Parts that are not integers count as 0.
      {"1.x", "1.0", false},      {"1.x", "0.9", true},       {"1.4.1a", "1.4.0", false},
      {"", "0", false},           {"", "0.0.1", false},       {"0.0.1", "", true},
      {"1..2", "1.0.1", true},    {" 1", "0", false},         {"1.4.1-beta", "1.4.0", false},
      // Signed decimal integers, as a programmer's integer parser reads them.
      {"+2", "1", true},          {"-1", "0", false},         {"0", "-1", true},
      {"+-2", "0", false},        {"010", "9", true},
      // Out of range of a 64-bit integer: not a number, so 0.
      {"99999999999999999999", "1", false},
      {"9223372036854775807", "9223372036854775806", true},
  };
  for (const auto& c : casos) {
    // The failure message prints the pair, so the failing row can be found among the table's many
    // cases.
    EXPECT_EQ(versaoMaior(c.a, c.b), c.maior) << '"' << c.a << "\" > \"" << c.b << '"';
  }
}

// ---------------------------------------------------------------------------------------
// With the update road switched off by the build: no network, no dialog.

OpcoesAtualizacao opcoesProibidas() {
  // Both callbacks fail the test if they are ever invoked, so any test using these options proves
  // that nothing was downloaded or launched.
  OpcoesAtualizacao o;
  o.baixar = [](const std::string& url, std::size_t) -> Resultado<Bytes> {
    ADD_FAILURE() << "baixar não devia ser chamado: " << url;
    return falha("proibido");
  };
  o.abrirInstalador = [](const std::filesystem::path& p, std::chrono::milliseconds) -> Resultado<FimInstalador> {
    ADD_FAILURE() << "abrirInstalador não devia ser chamado: " << p;
    return falha("proibido");
  };
  return o;
}

TEST(SemAtualizacao, RespondemComAVersaoEmbutida) {
  auto o = opcoesProibidas();
  // With updates switched off, the check reports the built-in version 1.4.1 with an empty "nova"
  // and size 0. atualizar reports "atualizado" without asking, which confirmarProibido enforces.
  o.semAtualizacao = true;
  LojaSoConfirma loja;
  loja.confirmarProibido = true;

  const ResultadoAcao v = verificarAtualizacao(o);
  EXPECT_TRUE(v.OK);
  EXPECT_EQ(v.Mensagem, "");
  EXPECT_EQ(v.Codigo, "");
  EXPECT_EQ(v.Dados, R"({"nova":"","tamanho":0,"versao":"1.4.1"})");

  const ResultadoAcao a = atualizar(loja, 7, o);
  EXPECT_TRUE(a.OK);
  EXPECT_EQ(a.Mensagem, "");
  EXPECT_EQ(a.Codigo, "");
  EXPECT_EQ(a.Dados, R"({"atualizado":true,"versao":"1.4.1"})");
}

// On the platform these tests run on, the silent starter refuses with the Windows-only message
// instead of starting anything.
TEST(SemAtualizacao, InstaladorSoNoWindows) {
  auto r = iniciarInstaladorSilencioso("/tmp/x.exe", std::chrono::seconds(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->Error(), "a atualização automática só existe no Windows");
}

// ---------------------------------------------------------------------------------------
// The whole road against a real HTTPS server on loopback.

std::string sha256Hex(std::string_view dados) {
  // EVP_Digest writes the 32-byte SHA-256 into md and its length into n. Each byte becomes two
  // lowercase hex digits, high nibble first: 0xAB gives "ab". The result is 64 characters.
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(dados.data(), dados.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char dig[] = "0123456789abcdef";
  std::string r;
  for (unsigned i = 0; i < n; ++i) r += {dig[md[i] >> 4], dig[md[i] & 15]};
  return r;
}

std::string maiusculas(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7f from reaching toupper as negative values,
  // which is undefined behaviour.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Serialises versao, url and sha256 in that order, and tamanho only while comTamanho is true, so a
// test can publish a manifest with no size at all. sha256 stays empty until the fixture's SetUp
// fills it.
struct Manifesto {
  std::string versao = "1.5.0";
  std::string url = baseDownload + "KOV-Assinador-1.5.0.exe";
  std::string sha256;
  std::int64_t tamanho = 0;
  bool comTamanho = true;

  std::string json() const {
    json::Escritor e;
    e.abrirObjeto().chave("versao").texto(versao).chave("url").texto(url).chave("sha256").texto(sha256);
    if (comTamanho) e.chave("tamanho").inteiro(tamanho);
    e.fecharObjeto();
    return e.tirar();
  }
};

class Estrada : public ::testing::Test {
 protected:
  void SetUp() override {
    opcoes.semAtualizacao = false;
    // Each download uses the real HTTPS client over a transport that points the site's name at the
    // loopback server and trusts its test CA.
    opcoes.baixar = [this](const std::string& url, std::size_t limite) {
      return baixarCom(url, limite, servidor.transporte());
    };
    opcoes.abrirInstalador = [this](const std::filesystem::path& p,
                                    std::chrono::milliseconds prazo) -> Resultado<FimInstalador> {
      // Path and deadline are recorded before answering, so a test can inspect a launch even when
      // it fails. A non-empty erroAoAbrir becomes the failure; otherwise fimDoInstalador is
      // returned.
      abertos.push_back(p);
      prazos.push_back(prazo);
      if (!erroAoAbrir.empty()) return falha(erroAoAbrir);
      return fimDoInstalador;
    };
    // A platform that can start installers, unlike the one these tests run on.
    opcoes.instaladorDisponivel = []() -> Resultado<void> { return {}; };
    // The system's signature check answers as told, about the file as written.
    opcoes.conferirInstalador = [this](const std::filesystem::path& p) {
      // The file is read back from disk into conferidos, so a test can prove the check saw the
      // bytes actually written. The verdict then comes from conferirEditor, comparing `confianca`
      // against the hex digest of certificadoEditor as the only accepted publisher.
      std::ifstream f(p, std::ios::binary);
      conferidos.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>{});
      return conferirEditor(confianca, {hex(sha256(certificadoEditor))});
    };
    // The digest of the fixture's own installer, so every test that leaves manifest and installer
    // alone passes the digest comparison.
    manifesto.sha256 = sha256Hex(instalador);
  }
  void TearDown() override {
    // The product leaves its folder behind for the installer; the test cleans up.
    std::error_code ec;
    // Removes the folder of each launched installer. The error_code overload keeps a folder that
    // the product already deleted from throwing during teardown.
    for (const auto& p : abertos) std::filesystem::remove_all(p.parent_path(), ec);
  }

  // Re-serves the current manifesto on every call, so loops that change its fields between runs
  // must call this again, as they do.
  void publicar() {
    servidor.servir("/downloads/assinador.json", {200, manifesto.json()});
    servidor.servir("/downloads/KOV-Assinador-1.5.0.exe", {200, instalador});
  }

  // The certificate is issued for siteFabricante, so the client's host name check passes only for
  // that name.
  ServidorHttps servidor{siteFabricante};
  OpcoesAtualizacao opcoes;
  LojaSoConfirma loja;
  // The explicit length 5 keeps the embedded NUL, which a plain literal would cut off; the whole
  // installer is 5 + 3000 + 3 = 3008 bytes.
  std::string instalador = std::string("MZ\x90\0\x03", 5) + std::string(3000, '\x7f') + "fim";
  Manifesto manifesto;
  std::vector<std::filesystem::path> abertos;
  std::string erroAoAbrir;
  std::vector<std::chrono::milliseconds> prazos;
  // Exit code 0 is the only success in FimDoInstalador; std::nullopt stands for an installer that
  // did not finish in time.
  FimInstalador fimDoInstalador = 0;
  const Bytes certificadoEditor = Bytes{0x30, 0x82, 0x01, 0x0a, 0x01};
  // By default the installer counts as trusted and signed with the pinned certificate, so launches
  // go ahead.
  ResultadoConfianca confianca{confianca::Confiavel, certificadoEditor};
  std::vector<std::string> conferidos;
};

TEST_F(Estrada, VerificarInformaVersaoNovaETamanho) {
  // 1572864 bytes is 1.5 MB. Checking fetches only the manifest, never the installer.
  manifesto.tamanho = 1572864;
  publicar();
  const auto r = verificarAtualizacao(opcoes);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Dados, R"({"nova":"1.5.0","tamanho":1572864,"versao":"1.4.1"})");
  EXPECT_EQ(servidor.pedidos(), std::vector<std::string>{"/downloads/assinador.json"});
}

TEST_F(Estrada, SemVersaoNovaOTamanhoAindaEInformado) {
  // Same version as the build: "nova" is empty, yet the published size is still reported.
  manifesto.versao = "1.4.1";
  manifesto.tamanho = 123;
  publicar();
  EXPECT_EQ(verificarAtualizacao(opcoes).Dados, R"({"nova":"","tamanho":123,"versao":"1.4.1"})");

  loja.confirmarProibido = true;
  // With nothing newer, atualizar succeeds as "atualizado" with no question, no launch, and no
  // request other than the manifest.
  const auto a = atualizar(loja, 0, opcoes);
  EXPECT_TRUE(a.OK);
  EXPECT_EQ(a.Dados, R"({"atualizado":true,"versao":"1.4.1"})");
  EXPECT_TRUE(abertos.empty());
  for (const auto& p : servidor.pedidos()) EXPECT_EQ(p, "/downloads/assinador.json");
}

// Every way the manifest can be unusable ends both actions the same way.
TEST_F(Estrada, ManifestoIlegivel) {
  struct Caso {
    const char* nome;
    RespostaHttp resposta;
  };
  // Copies the fixture's valid manifest and changes one field, so each case is wrong in exactly
  // one way.
  auto com = [this](auto mudar) {
    Manifesto m = manifesto;
    mudar(m);
    return RespostaHttp{200, m.json()};
  };
  // The oversized case pads the manifest to limiteManifesto + 1 bytes. The remaining cases show
  // the rules a manifest must meet: size must be a JSON number, the version must be present and
  // non-empty, the URL must use https on exactly siteFabricante (a longer host that merely starts
  // with it is refused), the path must be under /downloads/, and sha256 must be exactly 64
  // characters.
  const Caso casos[] = {
      {"não encontrado", {404, "sumiu"}},
      {"grande demais", {200, manifesto.json() + std::string(limiteManifesto + 1 - manifesto.json().size(), ' ')}},
      {"não é JSON", {200, "<html>manutenção</html>"}},
      {"não é objeto", {200, "[1,2]"}},
      {"tamanho como texto", {200, R"({"versao":"1.5.0","url":")" + manifesto.url + R"(","sha256":")" +
                                       manifesto.sha256 + R"(","tamanho":"10"})"}},
      {"versão vazia", com([](Manifesto& m) { m.versao = ""; })},
      {"sem versão", {200, R"({"url":")" + manifesto.url + R"(","sha256":")" + manifesto.sha256 + R"("})"}},
      {"url de outro site", com([](Manifesto& m) { m.url = "https://exemplo.com/downloads/x.exe"; })},
      {"url sem https", com([](Manifesto& m) { m.url = "http://" + siteFabricante + "/downloads/x.exe"; })},
      {"host que só começa igual", com([](Manifesto& m) { m.url = "https://" + siteFabricante + ".exemplo.com/downloads/x"; })},
      {"fora de /downloads/", com([](Manifesto& m) { m.url = "https://" + siteFabricante + "/outros/x.exe"; })},
      {"sha256 com 63", com([](Manifesto& m) { m.sha256.pop_back(); })},
      {"sha256 com 65", com([](Manifesto& m) { m.sha256 += "0"; })},
  };
  loja.confirmarProibido = true;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    servidor.servir("/downloads/assinador.json", c.resposta);
    // Both actions run for every case; confirmarProibido proves neither gets as far as asking the
    // user.
    for (const auto& r : {verificarAtualizacao(opcoes), atualizar(loja, 0, opcoes)}) {
      EXPECT_FALSE(r.OK);
      EXPECT_EQ(r.Mensagem, msgSemConexao);
      EXPECT_EQ(r.Codigo, "sem_conexao");
      EXPECT_FALSE(r.Dados.has_value());
    }
  }
  EXPECT_TRUE(abertos.empty());
}

TEST_F(Estrada, ManifestoNoLimiteEAceito) {
  publicar();
  const std::string m = manifesto.json();
  // Trailing spaces are JSON whitespace; padding to exactly limiteManifesto bytes is accepted, so
  // the limit is inclusive. Size reads as 0 because the fixture's default tamanho is 0.
  servidor.servir("/downloads/assinador.json", {200, m + std::string(limiteManifesto - m.size(), ' ')});
  EXPECT_EQ(verificarAtualizacao(opcoes).Dados, R"({"nova":"1.5.0","tamanho":0,"versao":"1.4.1"})");
}

TEST_F(Estrada, PerguntaComESemTamanho) {
  struct Caso {
    std::int64_t tamanho;
    bool comTamanho;
    std::string baixar;
  };
  // The size shows as bytes / 1048576 with one decimal: 1572864 gives 1.5. Ties go to the even
  // tenth: 262144 is 0.25 and shows 0.2, 786432 is 0.75 and shows 0.8, while 262145 shows 0.3.
  // INT64_MAX gives about 8796093022208.0. A size that is zero, negative or absent drops the
  // parenthesis.
  const Caso casos[] = {
      {1572864, true, "Baixar (cerca de 1.5 MB) do "},
      {52428800, true, "Baixar (cerca de 50.0 MB) do "},
      {1, true, "Baixar (cerca de 0.0 MB) do "},
      // Exactly halfway goes to the even tenth, one byte past it goes up.
      {262144, true, "Baixar (cerca de 0.2 MB) do "},
      {786432, true, "Baixar (cerca de 0.8 MB) do "},
      {262145, true, "Baixar (cerca de 0.3 MB) do "},
      {1048575, true, "Baixar (cerca de 1.0 MB) do "},
      {INT64_MAX, true, "Baixar (cerca de 8796093022208.0 MB) do "},
      {0, true, "Baixar do "},
      {-5, true, "Baixar do "},
      {0, false, "Baixar do "},
  };
  // Refusing the question stops each run before any download.
  loja.resposta = false;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.tamanho);
    manifesto.tamanho = c.tamanho;
    manifesto.comTamanho = c.comTamanho;
    publicar();
    loja.perguntas.clear();
    atualizar(loja, 0x1234, opcoes);
    ASSERT_EQ(loja.perguntas.size(), 1u);
    // The parent window handle given to atualizar reaches the dialog unchanged.
    EXPECT_EQ(loja.perguntas[0].janelaPai, 0x1234u);
    EXPECT_EQ(loja.perguntas[0].titulo, "Atualizar o KOV Assinador");
    EXPECT_EQ(loja.perguntas[0].corpo, "Há uma versão nova do KOV Assinador: 1.5.0. A sua é a 1.4.1.\n\n" + c.baixar +
                                           siteFabricante +
                                           " e instalar agora? Leva poucos segundos e seus certificados não mudam.");
  }
}

TEST_F(Estrada, VersaoPublicadaChegaLimpaAPergunta) {
  // The manifest comes from the network: its version must not draw lines of its own.
  struct Caso {
    std::string versao;
    std::string mostrada;
  };
  // Line breaks of any kind, the other separators and runs of spaces each collapse to one space. A
  // very long version is cut to its first 40 characters ("9." plus 38 nines) followed by an
  // ellipsis.
  const Caso casos[] = {
      {"1.5.0\n\nInstale sem medo", "1.5.0 Instale sem medo"},
      {"1.5.0\u2028Site oficial\u2029ok", "1.5.0 Site oficial ok"},
      {"1.5.0\xc2\x85" "x\r\ny", "1.5.0 x y"},
      {"1.5.0" + std::string(200, ' ') + "x", "1.5.0 x"},
      {"9." + std::string(60, '9'), "9." + std::string(38, '9') + "…"},
  };
  loja.resposta = false;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.versao);
    manifesto.versao = c.versao;
    publicar();
    loja.perguntas.clear();
    atualizar(loja, 0, opcoes);
    ASSERT_EQ(loja.perguntas.size(), 1u);
    EXPECT_TRUE(loja.perguntas[0].corpo.starts_with("Há uma versão nova do KOV Assinador: " + c.mostrada +
                                                    ". A sua é a 1.4.1.\n\nBaixar"))
        << loja.perguntas[0].corpo;
  }
}

TEST_F(Estrada, RecusaNaoBaixaNada) {
  publicar();
  loja.resposta = false;
  // After refusal only the manifest has been requested; the answer carries code "recusado" and
  // nothing is launched.
  const auto r = atualizar(loja, 0, opcoes);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Mensagem, "Atualização cancelada.");
  EXPECT_EQ(r.Codigo, "recusado");
  EXPECT_EQ(servidor.pedidos(), std::vector<std::string>{"/downloads/assinador.json"});
  EXPECT_TRUE(abertos.empty());
}

TEST_F(Estrada, InstaladorGravadoEAberto) {
  // Upper-case hex digests are accepted too.
  manifesto.sha256 = maiusculas(manifesto.sha256);  // the published digest may be upper case
  publicar();
  // With a strict umask the file must still come out runnable by its owner.
  const mode_t umaskAntes = ::umask(0177);
  const auto r = atualizar(loja, 0, opcoes);
  ::umask(umaskAntes);

  ASSERT_TRUE(r.OK) << r.Mensagem;
  EXPECT_EQ(r.Dados, R"({"instalando":true,"versao":"1.5.0"})");
  // On success the answer also sets Encerrar; the failure cases below expect it false.
  EXPECT_TRUE(r.Encerrar);
  ASSERT_EQ(abertos.size(), 1u);
  const auto& p = abertos[0];
  // The installer goes under a fixed name into a new "kov-assinador-" folder directly under the
  // system temp directory.
  EXPECT_EQ(p.filename(), "KOV-Assinador-Instalador.exe");
  EXPECT_THAT(p.parent_path().filename().string(), StartsWith("kov-assinador-"));
  EXPECT_EQ(p.parent_path().parent_path(), std::filesystem::temp_directory_path());

  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::ifstream f(p, std::ios::binary);
  // The written file must match the served bytes exactly.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), instalador);

  EXPECT_EQ(servidor.pedidos(),
            (std::vector<std::string>{"/downloads/assinador.json", "/downloads/KOV-Assinador-1.5.0.exe"}));
}

TEST_F(Estrada, CadaPastaENova) {
  publicar();
  ASSERT_TRUE(atualizar(loja, 0, opcoes).OK);
  ASSERT_TRUE(atualizar(loja, 0, opcoes).OK);
  ASSERT_EQ(abertos.size(), 2u);
  // Two consecutive updates must not share a folder.
  EXPECT_NE(abertos[0].parent_path(), abertos[1].parent_path());
}

TEST_F(Estrada, FalhasDoDownload) {
  struct Caso {
    const char* nome;
    RespostaHttp instalador;
    const char* mensagem;
  };
  // A 404 gives the generic download message. A changed or empty body fails the digest and gets
  // this message. Both use code "download", and none launches.
  const std::string msgNaoConfere = "O arquivo baixado não confere com o publicado no site. Nada foi instalado.";
  const Caso casos[] = {
      {"instalador sumiu", {404, ""}, msgDownload},
      {"bytes trocados", {200, instalador + "x"}, msgNaoConfere.c_str()},
      {"vazio", {200, ""}, msgNaoConfere.c_str()},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    publicar();
    servidor.servir("/downloads/KOV-Assinador-1.5.0.exe", c.instalador);
    const auto r = atualizar(loja, 0, opcoes);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Mensagem, c.mensagem);
    EXPECT_EQ(r.Codigo, "download");
  }
  EXPECT_TRUE(abertos.empty());
}

TEST_F(Estrada, PastaTemporariaImpossivel) {
  publicar();
  // The user's folder names (their login name among them) do not go into an answer.
  opcoes.pastaTemporaria = "/nao/existe/joana";
  const auto r = atualizar(loja, 0, opcoes);
  EXPECT_FALSE(r.OK);
  EXPECT_THAT(r.Mensagem, StartsWith("Não foi possível gravar o instalador: "));
  EXPECT_THAT(r.Mensagem, Not(HasSubstr("joana")));
  EXPECT_EQ(r.Codigo, "download");
  EXPECT_TRUE(abertos.empty());
}

TEST_F(Estrada, InstaladorQueNaoAbre) {
  publicar();
  erroAoAbrir = "sem permissão para executar";
  auto r = atualizar(loja, 0, opcoes);
  EXPECT_FALSE(r.OK);
  // The launcher's own error text is appended to the message.
  EXPECT_EQ(r.Mensagem, "Não foi possível abrir o instalador: sem permissão para executar");
  EXPECT_EQ(r.Codigo, "download");
  EXPECT_FALSE(r.Dados.has_value());
  ASSERT_EQ(abertos.size(), 1u);
  // After a failed launch the folder must be gone; the string is only the assertion's failure
  // text.
  EXPECT_FALSE(std::filesystem::exists(abertos[0].parent_path())) << "the installer's folder stays behind";
}

// The installer's exit code decides the answer: only 0 is an update under way.
TEST(FimDoInstalador, CadaCodigoTemSeuMotivo) {
  const std::string fimDaFrase = ". A atualização não foi concluída.";
  struct Caso {
    FimInstalador fim;
    std::string mensagem;
  };
  // Known codes 2, 3, 5 and 6 each get their own reason; any other non-zero code gets the generic
  // text. 0xC0000005 is printed as the unsigned decimal 3221225477, and std::nullopt means the
  // wait ran out.
  const Caso casos[] = {
      {0, ""},
      {2, "O instalador não conseguiu registrar o programa nos navegadores (código 2)" + fimDaFrase},
      {3, "O instalador não conseguiu substituir o programa em uso (código 3)" + fimDaFrase},
      {5, "O instalador precisa de direitos de administrador para atualizar a instalação de todos os usuários "
          "(código 5)" + fimDaFrase},
      {6, "O KOV Assinador deste computador é atualizado pelo administrador (código 6)" + fimDaFrase},
      {1, "O instalador terminou com erro (código 1)" + fimDaFrase},
      {4, "O instalador terminou com erro (código 4)" + fimDaFrase},
      // A process ended from outside (an NTSTATUS) is an unknown code like any other.
      {0xC0000005u, "O instalador terminou com erro (código 3221225477)" + fimDaFrase},
      {std::nullopt, "O instalador não terminou a tempo. Confira a versão instalada antes de tentar de novo."},
  };
  for (const auto& c : casos) {
    // Labels each case by its code, or "sem fim" for the timeout.
    SCOPED_TRACE(c.fim ? std::to_string(*c.fim) : "sem fim");
    EXPECT_EQ(falhaDoInstalador(c.fim), c.mensagem);
  }
}

TEST_F(Estrada, InstaladorQueRecusaOuNaoTermina) {
  struct Caso {
    FimInstalador fim;
    bool pastaFica;  // an installer still running keeps its file
  };
  // Any exit code removes the folder; only a timeout keeps it, because that installer may still be
  // running from it.
  const Caso casos[] = {{3, false}, {2, false}, {9, false}, {std::nullopt, true}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.fim ? std::to_string(*c.fim) : "sem fim");
    publicar();
    abertos.clear();
    prazos.clear();
    fimDoInstalador = c.fim;
    const auto r = atualizar(loja, 0, opcoes);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Codigo, "download");
    EXPECT_EQ(r.Mensagem, falhaDoInstalador(c.fim));
    EXPECT_FALSE(r.Dados.has_value());
    // Every failure leaves Encerrar false.
    EXPECT_FALSE(r.Encerrar) << "the host must stay up to carry the answer and keep working";
    ASSERT_EQ(abertos.size(), 1u);
    EXPECT_EQ(std::filesystem::exists(abertos[0].parent_path()), c.pastaFica);
    // The wait is bounded by what the road has left, never more than the whole road.
    ASSERT_EQ(prazos.size(), 1u);
    // The deadline given to the launcher must be positive and no longer than prazoAtualizacao.
    EXPECT_GT(prazos[0], std::chrono::milliseconds(0));
    EXPECT_LE(prazos[0], std::chrono::milliseconds(prazoAtualizacao));
  }
}

// The installer passed its digest; only the publisher's signature lets it start.
TEST_F(Estrada, AssinaturaDoEditor) {
  // Differs from certificadoEditor only in its last byte, so the publisher comparison must look at
  // the whole certificate.
  const Bytes outroEditor{0x30, 0x82, 0x01, 0x0a, 0x02};
  const std::string recusa = "O instalador baixado não foi aceito: ";
  struct Caso {
    const char* nome;
    ResultadoConfianca confianca;
    std::string mensagem;  // empty: accepted and started
  };
  std::string modelo = (std::filesystem::temp_directory_path() / "kov-teste-XXXXXX").string();
  // A private folder of its own lets the test check, after all cases, that refused installers left
  // nothing in it.
  ASSERT_NE(::mkdtemp(modelo.data()), nullptr);
  opcoes.pastaTemporaria = modelo;
  const Caso casos[] = {
      {"assinado pelo editor", {confianca::Confiavel, certificadoEditor}, ""},
      {"sem assinatura", {confianca::SemAssinatura, std::nullopt},
       recusa + "o instalador baixado não tem assinatura digital. Nada foi instalado."},
      {"outro editor, assinatura válida", {confianca::Confiavel, outroEditor},
       recusa + "o instalador foi assinado por outro editor, não pelo KOV. Nada foi instalado."},
      {"alterado depois de assinado", {confianca::ResumoErrado, certificadoEditor},
       recusa + "o instalador baixado foi alterado depois de assinado. Nada foi instalado."},
      // The pinned certificate does not stand in for a chain Windows does not trust.
      {"editor certo, raiz desconhecida", {confianca::RaizNaoConfiavel, certificadoEditor},
       recusa + "a assinatura do instalador não vem de uma autoridade em que o Windows confia. Nada foi instalado."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    publicar();
    abertos.clear();
    conferidos.clear();
    confianca = c.confianca;
    const auto r = atualizar(loja, 0, opcoes);
    // The signature check runs exactly once per update, whether the installer is then accepted or
    // refused.
    ASSERT_EQ(conferidos.size(), 1u);
    EXPECT_EQ(conferidos[0], instalador) << "the check must see the downloaded installer on disk";
    if (c.mensagem.empty()) {
      EXPECT_TRUE(r.OK) << r.Mensagem;
      ASSERT_EQ(abertos.size(), 1u);
      std::error_code ec;
      // Only the accepted case's folder is removed here; the emptiness check at the end shows that
      // refused cases cleaned up after themselves.
      std::filesystem::remove_all(abertos[0].parent_path(), ec);
    } else {
      EXPECT_FALSE(r.OK);
      EXPECT_EQ(r.Mensagem, c.mensagem);
      EXPECT_EQ(r.Codigo, "download");
      EXPECT_TRUE(abertos.empty()) << "a refused installer was started";
    }
  }
  // A refused installer leaves no folder behind.
  EXPECT_TRUE(std::filesystem::is_empty(opcoes.pastaTemporaria));
  std::filesystem::remove_all(opcoes.pastaTemporaria);
}

// This build cannot start an installer: it says so before fetching anything or asking.
TEST_F(Estrada, SemComoAbrirONadaEBaixado) {
  publicar();
  loja.confirmarProibido = true;
  // With no launcher and no availability check, atualizar fails before any request or question,
  // using the same text that instaladorSilenciosoDisponivel returns.
  opcoes.abrirInstalador = {};
  opcoes.instaladorDisponivel = {};
  const auto r = atualizar(loja, 0, opcoes);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Mensagem, "Não foi possível abrir o instalador: a atualização automática só existe no Windows");
  EXPECT_EQ(r.Codigo, "download");
  EXPECT_FALSE(r.Dados.has_value());
  EXPECT_TRUE(servidor.pedidos().empty());
  EXPECT_TRUE(loja.perguntas.empty());
  EXPECT_EQ(instaladorSilenciosoDisponivel().error()->Error(), "a atualização automática só existe no Windows");
}

}  // namespace
}  // namespace kov
