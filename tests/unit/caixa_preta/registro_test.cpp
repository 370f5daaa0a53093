// Browser registration and the other command-line roles, through the executable itself.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apoio/nomes.h"
#include "apoio_caixa_preta.h"
#include "comum/json_leitor.h"

namespace kov::caixa {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

namespace fs = std::filesystem;

const char* const kIdsPadrao[] = {
    "hbkdmfpaoigjcenlbhmkpadfgjoienlc", "nfgoajdkpblemhicgdoakfnjpelbhmci", "pjemcagbholkfindjcpgeoamblhkndfi",
    "gklaepdnjhbofcimkpdahgeljnbfocmi", "oidlfkbpcmgjaenhodlbkfpicgmjeahn",
};
constexpr const char* kAvisoInstalado = "KOV Assinador instalado.\n\nFeche e abra o navegador para começar a usar.";
constexpr const char* kAvisoFalha = "Não foi possível instalar o KOV Assinador:\n\n";

fs::path manifesto(const fs::path& home, const fs::path& navegador) {
  return home / ".config" / navegador / "NativeMessagingHosts" / "br.com.kovpdf.assinador.json";
}

unsigned modo(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The manifest names `executavel` and admits exactly the five default extensions.
void conferirManifesto(const fs::path& p, const std::string& executavel) {
  SCOPED_TRACE(p.string());
  ASSERT_TRUE(fs::is_regular_file(p));
  EXPECT_EQ(modo(p), 0644u);
  EXPECT_EQ(modo(p.parent_path()), 0755u);
  EXPECT_EQ(modo(p.parent_path().parent_path()), 0755u);
  const std::string texto = ler(p);
  auto v = json::ler(texto);
  ASSERT_TRUE(v.has_value()) << texto;
  ASSERT_EQ(v->tipo, json::Tipo::Objeto);
  const json::Valor* caminho = v->membro("path");
  ASSERT_NE(caminho, nullptr);
  EXPECT_EQ(caminho->texto, executavel);
  ASSERT_NE(v->membro("name"), nullptr);
  EXPECT_EQ(v->membro("name")->texto, "br.com.kovpdf.assinador");
  ASSERT_NE(v->membro("type"), nullptr);
  EXPECT_EQ(v->membro("type")->texto, "stdio");
  ASSERT_NE(v->membro("description"), nullptr);
  EXPECT_EQ(v->membro("description")->texto, "KOV Assinador - certificados deste computador para o KOV PDF");
  const json::Valor* origens = v->membro("allowed_origins");
  ASSERT_NE(origens, nullptr);
  std::vector<std::string> lidas;
  for (const auto& o : origens->itens) lidas.push_back(o.texto);
  std::vector<std::string> esperadas;
  for (const char* id : kIdsPadrao) esperadas.push_back("chrome-extension://" + std::string(id) + "/");
  EXPECT_EQ(lidas, esperadas);
}

Fim rodarEm(const Casa& casa, const std::string& programa, std::vector<std::string> args,
            std::vector<std::pair<std::string, std::string>> extra = {}, bool comErro = false) {
  Chamada c{programa, std::move(args), "", casa.ambiente()};
  for (auto& e : extra) c.ambiente.push_back(std::move(e));
  Fim f = rodar(c);
  EXPECT_FALSE(f.estourou);
  if (!comErro) {
    EXPECT_EQ(f.erro, "");
  }
  return f;
}

// A copy of the test build at `pasta` (made with its parents); gives its path.
fs::path copiarPrograma(const fs::path& pasta) {
  fs::create_directories(pasta);
  const fs::path copia = pasta / "kov-assinador";
  fs::copy_file(kAssinadorTeste, copia, fs::copy_options::overwrite_existing);
  fs::permissions(copia, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // The host is two programs side by side: the copy takes its full host along.
  const fs::path nucleo = std::string(kAssinadorTeste) + "-nucleo";
  fs::copy_file(nucleo, pasta / nucleo.filename(), fs::copy_options::overwrite_existing);
  return copia;
}

bool algumManifesto(const fs::path& home) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(home, ec)) {
    if (e.path().filename() == "br.com.kovpdf.assinador.json") return true;
  }
  return false;
}

TEST(RegistroReal, InstalaNosNavegadoresDeSempreEnosQueJaExistemEDesinstala) {
  Casa casa;
  // Chromium and Vivaldi are on this machine; Chrome Beta and Brave are not.
  fs::create_directories(casa.home() / ".config" / "chromium");
  fs::create_directories(casa.home() / ".config" / "vivaldi");
  const std::string exe = fs::canonical(kAssinador).string();

  Fim f = rodarEm(casa, kAssinador, {"instalar", "--silencioso"});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.saida, "");
  for (const char* n : {"google-chrome", "microsoft-edge", "chromium", "vivaldi"}) {
    conferirManifesto(manifesto(casa.home(), n), exe);
  }
  EXPECT_FALSE(fs::exists(casa.home() / ".config" / "google-chrome-beta"));
  EXPECT_FALSE(fs::exists(casa.home() / ".config" / "BraveSoftware"));
  const fs::path externa =
      casa.home() / ".config" / "google-chrome" / "External Extensions" / "gklaepdnjhbofcimkpdahgeljnbfocmi.json";
  EXPECT_TRUE(fs::is_regular_file(externa));
  EXPECT_EQ(modo(externa), 0644u);

  // Installing again gives the same bytes.
  const std::string antes = ler(manifesto(casa.home(), "google-chrome"));
  EXPECT_EQ(rodarEm(casa, kAssinador, {"instalar", "--silencioso"}).status, 0);
  EXPECT_EQ(ler(manifesto(casa.home(), "google-chrome")), antes);

  // Edge's manifest now belongs to another copy of the program: uninstall leaves it.
  const std::string outro = R"({"name":"br.com.kovpdf.assinador","path":"/opt/outro/kov-assinador"})";
  std::ofstream(manifesto(casa.home(), "microsoft-edge"), std::ios::trunc) << outro;
  f = rodarEm(casa, kAssinador, {"desinstalar"});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.saida, "");
  for (const char* n : {"google-chrome", "chromium", "vivaldi"}) {
    EXPECT_FALSE(fs::exists(manifesto(casa.home(), n))) << n;
  }
  EXPECT_EQ(ler(manifesto(casa.home(), "microsoft-edge")), outro);
}

struct CasoInstalar {
  const char* nome;
  std::vector<std::string> args;
  bool configEhArquivo;      ///< ~/.config is a plain file: no folder can be made
  const char* resposta;      ///< what the runner does with the notice
  int status;
  std::optional<std::string> aviso;  ///< expected notice text (a prefix when it fails)
};

class Instalar : public testing::TestWithParam<CasoInstalar> {};

TEST_P(Instalar, StatusEAviso) {
  const CasoInstalar& k = GetParam();
  Casa casa;
  if (k.configEhArquivo) std::ofstream(casa.home() / ".config") << "não é uma pasta\n";
  Fim f = rodarEm(casa, kAssinadorTeste, k.args, {{"KOV_TESTE_RESPOSTA", k.resposta}}, true);
  EXPECT_EQ(f.status, k.status);
  EXPECT_EQ(f.saida, "");
  // A failure also reaches a terminal, whether or not the notice could be shown.
  if (k.status == 0) {
    EXPECT_EQ(f.erro, "");
  } else {
    EXPECT_TRUE(f.erro.starts_with("Não foi possível instalar o KOV Assinador: ")) << f.erro;
    EXPECT_NE(f.erro.find(".config"), std::string::npos) << f.erro;
    EXPECT_TRUE(f.erro.ends_with("\n")) << f.erro;
  }
  const auto dialogos = lerDialogos(casa.dialogos());
  if (!k.aviso) {
    EXPECT_TRUE(dialogos.empty()) << dialogos.size() << " dialogs";
  } else {
    ASSERT_EQ(dialogos.size(), 1u);
    const Dialogo& d = dialogos[0];
    EXPECT_EQ(d.tipo(), "--info");
    EXPECT_TRUE(d.tem("--title=KOV Assinador"));
    EXPECT_TRUE(d.tem("--ok-label=OK"));
    std::string texto;
    ASSERT_TRUE(d.valor("--text=", &texto));
    if (k.status == 0) {
      EXPECT_EQ(texto, *k.aviso);
    } else {
      ASSERT_TRUE(texto.starts_with(*k.aviso)) << texto;
      // The reason follows and names what could not be made.
      EXPECT_NE(texto.find(".config", k.aviso->size()), std::string::npos) << texto;
    }
  }
  const bool instalado = fs::exists(manifesto(casa.home(), "google-chrome"));
  EXPECT_EQ(instalado, k.status == 0);
  const bool externa = fs::exists(casa.home() / ".config" / "google-chrome" / "External Extensions");
  const bool semExtensao = std::find(k.args.begin(), k.args.end(), "--sem-extensao") != k.args.end();
  EXPECT_EQ(externa, k.status == 0 && !semExtensao);
}

INSTANTIATE_TEST_SUITE_P(
    Caixa, Instalar,
    testing::Values(
        CasoInstalar{"aviso_de_sucesso", {"instalar"}, false, "confirmar", 0, kAvisoInstalado},
        CasoInstalar{"aviso_que_nao_aparece_nao_muda_o_status", {"instalar"}, false, "indisponivel", 0,
                     kAvisoInstalado},
        CasoInstalar{"silencioso", {"instalar", "--silencioso"}, false, "confirmar", 0, std::nullopt},
        CasoInstalar{"silencioso_depois_de_outra_opcao", {"instalar", "--sem-extensao", "--silencioso"}, false,
                     "confirmar", 0, std::nullopt},
        CasoInstalar{"silencioso_no_lugar_do_id", {"instalar", "--extensao", "--silencioso"}, false, "confirmar", 0,
                     std::nullopt},
        CasoInstalar{"falha_mostra_o_motivo", {"instalar"}, true, "confirmar", 1, kAvisoFalha},
        CasoInstalar{"falha_aparece_mesmo_silencioso", {"instalar", "--silencioso"}, true, "confirmar", 1,
                     kAvisoFalha},
        CasoInstalar{"falha_sem_tela_ainda_e_falha", {"instalar", "--silencioso"}, true, "indisponivel", 1,
                     kAvisoFalha}),
    NomeDoCaso());

// A symbolic link at a manifest's path is replaced by the manifest; its target is left
// exactly as it was.
TEST(RegistroReal, LinkNoLugarDoManifestoNaoLevaAEscritaNoAlvo) {
  Casa casa;
  const fs::path alvo = casa.raiz() / "bashrc-de-alguem";
  std::ofstream(alvo) << "export PATH=/usr/bin\n";
  fs::permissions(alvo, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const fs::path m = manifesto(casa.home(), "google-chrome");
  fs::create_directories(m.parent_path());
  fs::create_symlink(alvo, m);

  EXPECT_EQ(rodarEm(casa, kAssinador, {"instalar", "--silencioso"}).status, 0);
  EXPECT_EQ(ler(alvo), "export PATH=/usr/bin\n");
  EXPECT_EQ(modo(alvo), 0600u);
  EXPECT_FALSE(fs::is_symlink(m));
  conferirManifesto(m, fs::canonical(kAssinador).string());
}

// On Linux a manifest is ours only when its "path" is our path byte for byte.
TEST(RegistroReal, DesinstalarComparaOCaminhoExatamente) {
  Casa casa;
  const fs::path exe = copiarPrograma(casa.raiz() / "casedir");
  const std::string outro = (casa.raiz() / "CaseDir" / "kov-assinador").string();
  struct Caso {
    const char* navegador;
    std::string conteudo;
    bool fica;
  };
  const Caso casos[] = {
      {"google-chrome", R"({"path":")" + exe.string() + R"("})", false},
      {"microsoft-edge", R"({"path":")" + outro + R"("})", true},
      {"chromium", R"({"PATH":")" + exe.string() + R"(","path":")" + outro + R"("})", true},
  };
  for (const Caso& c : casos) {
    fs::create_directories(manifesto(casa.home(), c.navegador).parent_path());
    std::ofstream(manifesto(casa.home(), c.navegador)) << c.conteudo;
  }
  EXPECT_EQ(rodarEm(casa, exe, {"desinstalar"}).status, 0);
  for (const Caso& c : casos) {
    EXPECT_EQ(fs::exists(manifesto(casa.home(), c.navegador)), c.fica) << c.navegador;
  }
}

// A program that browsers could not be pointed at is refused: status 1, the reason on
// standard error and in the notice, and no manifest anywhere.
TEST(RegistroReal, ExecutavelQueNaoSeRegistraERecusado) {
  struct Caso {
    const char* nome;
    const char* pasta;  // where the copy of the program goes, under the test folder
    bool apagar;        // delete the program's file before it starts its work
    const char* motivo;
  };
  const Caso casos[] = {
      {"pasta com nome em Latin-1", "Jo\xe3o", false, "não é texto UTF-8"},
      {"programa apagado depois de começar", "bin", true, "apagado"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Casa casa;
    const fs::path exe = copiarPrograma(casa.raiz() / c.pasta);
    Fim f;
    if (c.apagar) {
      // The shell keeps the file open, deletes it and starts it from the open descriptor:
      // the program runs from a file that no longer has a name.
      f = rodarEm(casa, "/bin/sh",
                  {"-c", "exec 3<\"$0\" && rm \"$0\" && exec /proc/self/fd/3 instalar --silencioso", exe.string()},
                  {}, true);
    } else {
      f = rodarEm(casa, exe, {"instalar", "--silencioso"}, {}, true);
    }
    EXPECT_EQ(f.status, 1);
    EXPECT_TRUE(f.erro.starts_with("Não foi possível instalar o KOV Assinador: ")) << f.erro;
    EXPECT_NE(f.erro.find(c.motivo), std::string::npos) << f.erro;
    const auto dialogos = lerDialogos(casa.dialogos());
    ASSERT_EQ(dialogos.size(), 1u);
    std::string texto;
    ASSERT_TRUE(dialogos[0].valor("--text=", &texto));
    EXPECT_NE(texto.find(c.motivo), std::string::npos) << texto;
    EXPECT_FALSE(algumManifesto(casa.home()));
  }
}

struct CasoPapel {
  const char* nome;
  std::vector<std::string> args;
  const char* saida;
};

class Papel : public testing::TestWithParam<CasoPapel> {};

// Roles other than installing: nothing is written to the home folder, nothing to stderr.
TEST_P(Papel, SaidaEStatus) {
  const CasoPapel& k = GetParam();
  Casa casa;
  Fim f = rodarEm(casa, kAssinador, k.args);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.saida, k.saida);
  EXPECT_FALSE(fs::exists(casa.home() / ".config"));
}

INSTANTIATE_TEST_SUITE_P(Caixa, Papel,
                         testing::Values(CasoPapel{"versao_com_argumento_a_mais", {"versao", "extra"}, "1.4.1\n"},
                                         CasoPapel{"version", {"--version"}, "1.4.1\n"},
                                         // Not a command word: host mode, which ends with its empty input.
                                         CasoPapel{"versao_com_maiuscula", {"Versao"}, ""},
                                         CasoPapel{"instalar_depois_de_outra_palavra", {"--silencioso", "instalar"}, ""},
                                         CasoPapel{"desinstalar_sem_nada_instalado", {"desinstalar", "extra"}, ""}),
                         NomeDoCaso());

}  // namespace
}  // namespace kov::caixa
