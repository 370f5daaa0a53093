#include "registro/registro.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "comum/descritor.h"
#include "comum/json.h"
#include "comum/utf8.h"

namespace kov {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDescricao = "KOV Assinador - certificados deste computador para o KOV PDF";
constexpr mode_t kModoPasta = 0755;
constexpr mode_t kModoArquivo = 0644;

/// "<operation> <path>: <system reason>", the text the install dialog shows.
Erro erroDoSistema(const char* operacao, const std::string& caminho, int codigo) {
  return novoErro(std::string(operacao) + " " + caminho + ": " + std::strerror(codigo));
}

std::string juntar(const std::string& casa, const std::vector<std::string>& partes) {
  fs::path p(casa);
  for (const std::string& parte : partes) p /= parte;
  return p.string();
}

std::string caminhoManifesto(const std::string& pasta) {
  return (fs::path(pasta) / "NativeMessagingHosts" / (std::string(hostNativo) + ".json")).string();
}

bool existe(const std::string& caminho) {
  struct stat st;
  return ::stat(caminho.c_str(), &st) == 0;
}

/// Creates `caminho` and its missing parents. Only the folders made here get mode 0755,
/// set outright so the umask has no say; folders already present are left as they are.
Resultado<void> criarPastas(const std::string& caminho) {
  struct stat st;
  if (::stat(caminho.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return falha(erroDoSistema("mkdir", caminho, ENOTDIR));
  }
  fs::path p(caminho);
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // trailing "/"
  fs::path pai = p.parent_path();
  if (!pai.empty() && pai != p) {
    if (auto r = criarPastas(pai.string()); !r) return r;
  }
  if (::mkdir(caminho.c_str(), kModoPasta) == 0) {
    ::chmod(caminho.c_str(), kModoPasta);
    return {};
  }
  int codigo = errno;
  if (::lstat(caminho.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return falha(erroDoSistema("mkdir", caminho, codigo));
}

/// Writes `conteudo` to `caminho` (replacing what was there) and leaves it with mode 0644.
Resultado<void> escreverArquivo(const std::string& caminho, std::string_view conteudo) {
  Descritor fd(::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kModoArquivo));
  if (!fd.valido()) return falha(erroDoSistema("open", caminho, errno));
  std::size_t feito = 0;
  while (feito < conteudo.size()) {
    ssize_t n = ::write(fd.fd(), conteudo.data() + feito, conteudo.size() - feito);
    if (n < 0) {
      if (errno == EINTR) continue;
      return falha(erroDoSistema("write", caminho, errno));
    }
    feito += static_cast<std::size_t>(n);
  }
  // A file left from an earlier install keeps its old mode through O_CREAT; set it here.
  ::fchmod(fd.fd(), kModoArquivo);
  if (fd.fechar() != 0) return falha(erroDoSistema("close", caminho, errno));
  return {};
}

bool lerArquivo(const std::string& caminho, std::string& saida) {
  Descritor fd(::open(caminho.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valido()) return false;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    saida.append(buffer, static_cast<std::size_t>(n));
  }
  return ok;
}

std::string documentoExtensaoExterna() {
  json::Escritor w;
  w.abrirObjeto().chave("external_update_url").texto(urlAtualizacaoExtensoes).fecharObjeto();
  return w.tirar();
}

}  // namespace

const TabelaNavegadores& tabelaMac() {
  static const TabelaNavegadores t = [] {
    const std::vector<std::string> base = {"Library", "Application Support"};
    auto sob = [&](std::initializer_list<std::string> partes) {
      std::vector<std::string> v = base;
      v.insert(v.end(), partes);
      return v;
    };
    return TabelaNavegadores{
        {sob({"Google", "Chrome"}), sob({"Microsoft Edge"})},
        {sob({"Google", "Chrome Beta"}), sob({"Chromium"}), sob({"BraveSoftware", "Brave-Browser"}),
         sob({"Vivaldi"})},
    };
  }();
  return t;
}

const TabelaNavegadores& tabelaLinux() {
  static const TabelaNavegadores t{
      {{".config", "google-chrome"}, {".config", "microsoft-edge"}},
      {{".config", "google-chrome-beta"},
       {".config", "chromium"},
       {".config", "BraveSoftware", "Brave-Browser"},
       {".config", "vivaldi"}},
  };
  return t;
}

Destino destinoPadrao() { return Destino{pastaPessoal(), &tabelaPadrao(), executavel()}; }

std::pair<std::vector<std::string>, std::vector<std::string>> pastasNavegadores(
    const std::string& casa, const TabelaNavegadores& tabela) {
  std::pair<std::vector<std::string>, std::vector<std::string>> r;
  for (const auto& partes : tabela.sempre) r.first.push_back(juntar(casa, partes));
  for (const auto& partes : tabela.seExistir) r.second.push_back(juntar(casa, partes));
  return r;
}

std::pair<std::vector<std::string>, std::vector<std::string>> pastasNavegadores() {
  return pastasNavegadores(pastaPessoal(), tabelaPadrao());
}

std::vector<std::string> manifestosNavegadores(const std::string& casa, const TabelaNavegadores& tabela) {
  auto [sempre, seExistir] = pastasNavegadores(casa, tabela);
  std::vector<std::string> r;
  for (const std::string& p : sempre) r.push_back(caminhoManifesto(p));
  for (const std::string& p : seExistir) {
    if (existe(p)) r.push_back(caminhoManifesto(p));
  }
  return r;
}

std::vector<std::string> manifestosNavegadores() {
  return manifestosNavegadores(pastaPessoal(), tabelaPadrao());
}

std::string arquivoExtensaoExterna(const std::string& casa, const TabelaNavegadores& tabela) {
  std::string chrome = tabela.sempre.empty() ? casa : juntar(casa, tabela.sempre.front());
  return (fs::path(chrome) / "External Extensions" / (std::string(extensoesPadrao[3]) + ".json")).string();
}

bool reExtensao(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

std::vector<std::string> idsDaExtensao(const std::vector<std::string>& args) {
  std::vector<std::string> ids(extensoesPadrao.begin(), extensoesPadrao.end());
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--extensao" && reExtensao(args[i + 1])) ids.push_back(args[i + 1]);
  }
  return ids;
}

std::string documentoManifesto(const std::string& exe, const std::vector<std::string>& ids) {
  std::vector<std::string_view> vistos;
  json::Escritor w(true);
  w.abrirObjeto().chave("allowed_origins").abrirLista();
  for (const std::string& id : ids) {
    if (!reExtensao(id)) continue;
    bool repetido = false;
    for (std::string_view v : vistos) repetido = repetido || v == id;
    if (repetido) continue;
    vistos.push_back(id);
    w.texto("chrome-extension://" + id + "/");
  }
  w.fecharLista();
  w.chave("description").texto(kDescricao);
  w.chave("name").texto(hostNativo);
  w.chave("path").texto(exe);
  w.chave("type").texto("stdio");
  w.fecharObjeto();
  return w.tirar();
}

Resultado<void> escreverManifesto(const std::string& caminho, const std::string& exe,
                                  const std::vector<std::string>& ids) {
  return escreverArquivo(caminho, documentoManifesto(exe, ids));
}

Resultado<void> instalar(const std::vector<std::string>& args, const Destino& destino) {
  if (!destino.exe) return falha(destino.exe.error());
  const std::vector<std::string> ids = idsDaExtensao(args);
  for (const std::string& manifesto : manifestosNavegadores(destino.casa, *destino.tabela)) {
    if (auto r = criarPastas(fs::path(manifesto).parent_path().string()); !r) return r;
    if (auto r = escreverManifesto(manifesto, *destino.exe, ids); !r) return r;
  }
  for (const std::string& a : args) {
    if (a == "--sem-extensao") return {};
  }
  // Pre-registering the companion extension is a convenience: a Chrome folder we cannot
  // write to must not fail the install.
  const std::string externo = arquivoExtensaoExterna(destino.casa, *destino.tabela);
  if (criarPastas(fs::path(externo).parent_path().string())) {
    (void)escreverArquivo(externo, documentoExtensaoExterna());
  }
  return {};
}

Resultado<void> instalar(const std::vector<std::string>& args) { return instalar(args, destinoPadrao()); }

Resultado<void> desinstalar(const Destino& destino) {
  const std::string exe = destino.exe ? *destino.exe : std::string();
  for (const std::string& manifesto : manifestosNavegadores(destino.casa, *destino.tabela)) {
    std::string texto;
    if (!lerArquivo(manifesto, texto)) continue;
    std::string caminho;
    if (!json::decodificar(texto, json::Campos().texto("path", &caminho))) continue;
    if (exe.empty() || utf8::iguaisSemCaixa(caminho, exe)) ::unlink(manifesto.c_str());
  }
  return {};
}

Resultado<void> desinstalar() { return desinstalar(destinoPadrao()); }

}  // namespace kov
