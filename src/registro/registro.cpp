#include "registro/registro.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "comum/descritor.h"
#include "comum/json_leitor.h"
#include "comum/utf8.h"

namespace kov {
namespace {

namespace fs = std::filesystem;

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
/// Each folder made is appended to `criadas` (when given), parents first.
Resultado<void> criarPastas(const std::string& caminho, std::vector<std::string>* criadas = nullptr) {
  struct stat st;
  if (::stat(caminho.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return falha(erroDoSistema("mkdir", caminho, ENOTDIR));
  }
  fs::path p(caminho);
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // trailing "/"
  fs::path pai = p.parent_path();
  if (!pai.empty() && pai != p) {
    if (auto r = criarPastas(pai.string(), criadas); !r) return r;
  }
  if (::mkdir(caminho.c_str(), kModoPasta) == 0) {
    ::chmod(caminho.c_str(), kModoPasta);
    if (criadas != nullptr) criadas->push_back(caminho);
    return {};
  }
  int codigo = errno;
  if (::lstat(caminho.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return falha(erroDoSistema("mkdir", caminho, codigo));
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

/// `s` with every byte that is not part of valid UTF-8 shown as U+FFFD.
std::string comSubstituicao(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = utf8::decodificar(s, i);
    utf8::codificar(c, r);
    i += n;
  }
  return r;
}

/// Removes what a failed install made: the new files, then the folders (deepest first,
/// and only while empty). Files that were there before the run are never touched.
void desfazer(const std::vector<std::string>& arquivos, const std::vector<std::string>& pastas) {
  for (const std::string& a : arquivos) ::unlink(a.c_str());
  for (auto it = pastas.rbegin(); it != pastas.rend(); ++it) ::rmdir(it->c_str());
}

/// What stood at a manifest's path before the run, kept until the run has succeeded so
/// that a failure can put it back as it was.
struct Anterior {
  bool existia = false;
  std::string copia;         ///< a second name of the very same file (a hard link), or ""
  bool lido = false;         ///< without a second name: its bytes and mode were read instead
  std::string conteudo;
  mode_t modo = kModoArquivo;
};

/// Keeps what stands at `caminho` (nothing for a folder: no file can replace it anyway),
/// as a hard link named after `novo`, the new file beside it; where the file system has no
/// hard links, its bytes and mode. A symbolic link is kept as the link, never followed.
Resultado<Anterior> guardarAnterior(const std::string& caminho, const std::string& novo) {
  Anterior a;
  struct stat st;
  if (::lstat(caminho.c_str(), &st) != 0) return a;
  a.existia = true;
  if (S_ISDIR(st.st_mode)) return a;
  const std::string copia = novo + "-antes";
  if (::linkat(AT_FDCWD, caminho.c_str(), AT_FDCWD, copia.c_str(), 0) == 0) {
    a.copia = copia;
    return a;
  }
  if (S_ISREG(st.st_mode) && lerArquivo(caminho, a.conteudo)) {
    a.lido = true;
    a.modo = st.st_mode & 07777;
    return a;
  }
  return falha(erroDoSistema("link", caminho, errno));
}

/// Puts back at `caminho` what stood there before the run (see guardarAnterior), or
/// removes what the run made there when nothing did.
void restaurar(const std::string& caminho, Anterior& a) {
  if (!a.copia.empty()) {
    if (::rename(a.copia.c_str(), caminho.c_str()) == 0) a.copia.clear();
  } else if (a.lido) {
    (void)substituirArquivo(caminho, a.conteudo, a.modo);
  } else if (!a.existia) {
    ::unlink(caminho.c_str());
  }
}

/// Drops the second names kept by guardarAnterior.
void esquecer(std::vector<Anterior>& anteriores) {
  for (Anterior& a : anteriores) {
    if (!a.copia.empty()) ::unlink(a.copia.c_str());
    a.copia.clear();
  }
}

}  // namespace

Resultado<std::string> gravarAoLado(const std::string& caminho, std::string_view conteudo, mode_t modo) {
  const fs::path destino(caminho);
  std::string nome = ".";  // built in steps: GCC 12 misreads "." + string as an overlapping copy
  nome += destino.filename().string();
  nome += ".XXXXXX";
  std::string modelo = (destino.parent_path() / nome).string();
  // mkostemp makes the name with O_CREAT|O_EXCL: a new file, never one that was there.
  Descritor fd(::mkostemp(modelo.data(), O_CLOEXEC));
  if (!fd.valido()) return falha(erroDoSistema("open", caminho, errno));
  auto falhou = [&](const char* operacao, int codigo) {
    fd.fechar();
    ::unlink(modelo.c_str());
    return falha(erroDoSistema(operacao, caminho, codigo));
  };
  // Set outright: mkostemp gives 0600 and the umask must not decide what browsers can read.
  if (::fchmod(fd.fd(), modo) != 0) return falhou("chmod", errno);
  std::size_t feito = 0;
  while (feito < conteudo.size()) {
    ssize_t n = ::write(fd.fd(), conteudo.data() + feito, conteudo.size() - feito);
    if (n < 0) {
      if (errno == EINTR) continue;
      return falhou("write", errno);
    }
    feito += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a crash leaves the old file or the whole new one.
  if (::fsync(fd.fd()) != 0) return falhou("write", errno);
  if (fd.fechar() != 0) {
    int codigo = errno;
    ::unlink(modelo.c_str());
    return falha(erroDoSistema("close", caminho, codigo));
  }
  return modelo;
}

Resultado<void> trocarPor(const std::string& novo, const std::string& caminho) {
  // rename replaces the name itself: a symbolic link standing there is replaced, and
  // whatever it pointed at stays as it was.
  if (::rename(novo.c_str(), caminho.c_str()) != 0) {
    int codigo = errno;
    ::unlink(novo.c_str());
    return falha(erroDoSistema("rename", caminho, codigo));
  }
  return {};
}

Resultado<void> substituirArquivo(const std::string& caminho, std::string_view conteudo, mode_t modo) {
  auto novo = gravarAoLado(caminho, conteudo, modo);
  if (!novo) return falha(novo.error());
  return trocarPor(*novo, caminho);
}

Destino destinoPadrao() {
  Destino d{pastaPessoal(), &tabelaPadrao(), executavel(), executavelApagado()};
  d.systemctl = systemctlPadrao();
  // Also when the notice cannot be shown: the terminal (or the journal) tells what happened.
  d.relatar = [](const std::string& linha) {
    const std::string texto = linha + "\n";
    (void)!::write(STDERR_FILENO, texto.data(), texto.size());
  };
  return d;
}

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

Resultado<void> escreverManifesto(const std::string& caminho, const std::string& exe,
                                  const std::vector<std::string>& ids) {
  return substituirArquivo(caminho, documentoManifesto(exe, ids), kModoArquivo);
}

Resultado<void> instalar(const std::vector<std::string>& args, const Destino& destino) {
  if (!destino.exe) return falha(destino.exe.error());
  if (destino.exeApagado) {
    return falha("o arquivo deste programa foi apagado ou trocado depois que ele começou (" + *destino.exe +
                 "). Rode o programa que está no lugar dele agora.");
  }
  if (!utf8::valido(*destino.exe)) {
    // The manifest is JSON: such a path would reach the browser with U+FFFD in it and
    // name a file that does not exist.
    return falha("o caminho deste programa não é texto UTF-8 (" + comSubstituicao(*destino.exe) +
                 "), e os navegadores não o encontrariam. Mova o programa para uma pasta cujo nome esteja "
                 "em UTF-8 e instale de novo.");
  }
  const std::vector<std::string> ids = idsDaExtensao(args);
  const bool soIsolados = std::find(args.begin(), args.end(), "--so-isolados") != args.end();
  const std::vector<std::string> manifestos =
      soIsolados ? std::vector<std::string>() : manifestosNavegadores(destino.casa, *destino.tabela);
  // Every manifest is written beside its place first and only then put in place, so a
  // failure in a later browser folder leaves no browser with a half-done registration:
  // what this run made goes away, and files that were there before stay as they were.
  // A manifest replaced before the failure comes back byte for byte, as the same file.
  const std::string documento = documentoManifesto(*destino.exe, ids);
  std::vector<std::string> pastasCriadas;
  std::vector<std::string> novos;
  std::vector<Anterior> anteriores;
  auto desistir = [&](const Erro& e) {
    esquecer(anteriores);
    desfazer(novos, pastasCriadas);
    return falha(e);
  };
  for (const std::string& manifesto : manifestos) {
    if (auto r = criarPastas(fs::path(manifesto).parent_path().string(), &pastasCriadas); !r) {
      return desistir(r.error());
    }
    auto novo = gravarAoLado(manifesto, documento, kModoArquivo);
    if (!novo) return desistir(novo.error());
    novos.push_back(*novo);
    auto anterior = guardarAnterior(manifesto, *novo);
    if (!anterior) return desistir(anterior.error());
    anteriores.push_back(std::move(*anterior));
  }
  for (std::size_t i = 0; i < manifestos.size(); ++i) {
    if (auto r = trocarPor(novos[i], manifestos[i]); !r) {
      desfazer(std::vector<std::string>(novos.begin() + static_cast<std::ptrdiff_t>(i) + 1, novos.end()), {});
      for (std::size_t j = 0; j < i; ++j) restaurar(manifestos[j], anteriores[j]);
      esquecer(anteriores);
      desfazer({}, pastasCriadas);
      return r;
    }
  }
  esquecer(anteriores);
  // A sandboxed browser that cannot be served is named with the reason; it does not fail
  // the others' install.
  for (const std::string& linha : instalarIsolados(destino.casa, *destino.exe, ids, destino.systemctl)) {
    if (destino.relatar) destino.relatar(linha);
  }
  for (const std::string& a : args) {
    if (a == "--sem-extensao" || a == "--so-isolados") return {};
  }
  // Pre-registering the companion extension is a convenience: a Chrome folder we cannot
  // write to must not fail the install.
  const std::string externo = arquivoExtensaoExterna(destino.casa, *destino.tabela);
  if (criarPastas(fs::path(externo).parent_path().string())) {
    (void)substituirArquivo(externo, documentoExtensaoExterna(), kModoArquivo);
  }
  return {};
}

Resultado<void> instalar(const std::vector<std::string>& args) { return instalar(args, destinoPadrao()); }

Resultado<void> desinstalar(const Destino& destino) {
  const std::string exe = destino.exe ? *destino.exe : std::string();
  for (const std::string& manifesto : manifestosNavegadores(destino.casa, *destino.tabela)) {
    std::string texto;
    if (!lerArquivo(manifesto, texto)) continue;
    // Only the member named exactly "path" says whose manifest it is.
    auto doc = json::ler(texto);
    if (!doc || doc->tipo != json::Tipo::Objeto) continue;
    const json::Valor* membro = doc->membro("path");
    if (membro != nullptr && membro->tipo != json::Tipo::Texto && membro->tipo != json::Tipo::Nulo) continue;
    const std::string caminho = membro != nullptr ? membro->texto : std::string();
    const bool nosso = destino.tabela->ignorarCaixa ? utf8::iguaisSemCaixa(caminho, exe) : caminho == exe;
    if (exe.empty() || nosso) ::unlink(manifesto.c_str());
  }
  desinstalarIsolados(destino.casa, exe, destino.systemctl);
  return {};
}

Resultado<void> desinstalar() { return desinstalar(destinoPadrao()); }

}  // namespace kov
