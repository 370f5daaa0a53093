// Sandboxed browsers on Linux (isolados.h).
#include "registro/isolados.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "comum/json_leitor.h"
#include "comum/pasta_pessoal.h"
#include "registro/registro.h"

// The process environment, which posix_spawn passes unchanged to systemctl.
extern char** environ;

namespace kov {
namespace {

namespace fs = std::filesystem;

// A known sandboxed browser, given as paths relative to the home folder; navegadoresIsolados joins
// them into a NavegadorIsolado.
struct Conhecido {
  const char* nome;
  const char* app;    // under the home folder
  const char* perfil; // the browser's configuration folder, under the app folder
};

// Snap's Chromium reads hosts from its "common" folder, which survives its revisions;
// Flathub's browsers from their configuration folder inside ~/.var/app/<id>.
constexpr Conhecido kConhecidos[] = {
    {"Chromium (snap)", "snap/chromium/common", "chromium"},
    {"Google Chrome (Flatpak)", ".var/app/com.google.Chrome", "config/google-chrome"},
    {"Microsoft Edge (Flatpak)", ".var/app/com.microsoft.Edge", "config/microsoft-edge"},
    {"Brave (Flatpak)", ".var/app/com.brave.Browser", "config/BraveSoftware/Brave-Browser"},
    {"Vivaldi (Flatpak)", ".var/app/com.vivaldi.Vivaldi", "config/vivaldi"},
    {"Chromium (Flatpak)", ".var/app/org.chromium.Chromium", "config/chromium"},
};

// stat follows symbolic links, so a link to a folder counts as a folder; any stat failure, a
// missing path included, gives false.
bool ehPasta(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ok tells only whether the file opened; a file that cannot be opened reads as an empty string, so
// callers that must tell empty from unreadable pass ok.
std::string lerTudo(const std::string& caminho, bool* ok = nullptr) {
  std::ifstream f(caminho, std::ios::binary);
  if (ok != nullptr) *ok = static_cast<bool>(f);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string caminhoManifestoIsolado(const NavegadorIsolado& n) {
  return (fs::path(n.hosts) / (std::string(hostNativo) + ".json")).string();
}

// The same path the socket unit's ListenStream gives, so removal can delete a socket file left
// behind.
std::string caminhoSoquete(const NavegadorIsolado& n) {
  return (fs::path(pastaSoquete(n)) / kNomeSoquete).string();
}

std::string pastaUnidadesUsuario(const std::string& casa) {
  return (fs::path(casa) / ".config/systemd/user").string();
}

// The user's own unit files are needed unless the package's are the very ones this
// executable would write (the package's host).
bool unidadesDoPacote(const std::string& exe) {
  // The package's service text is compared byte for byte with what this executable would write.
  // Example: a package service naming /usr/bin/kov-assinador and exe /opt/kov/kov-assinador differ
  // in ExecStart, so the user's own units are written. With no package file, ok is false and they
  // are written too.
  bool ok = false;
  const std::string servico = lerTudo((fs::path(kPastaUnidadesPacote) / kUnidadeServico).string(), &ok);
  return ok && servico == documentoUnidadeServico(exe);
}

// Whether the manifest at `caminho` names `relay` as its program.
bool manifestoAponta(const std::string& caminho, const std::string& relay) {
  // An unreadable file, text that is not a JSON object, or a missing or non-text "path" member all
  // give false, so removal and reports leave alone manifests that name another program.
  bool ok = false;
  const std::string texto = lerTudo(caminho, &ok);
  if (!ok) return false;
  auto doc = json::ler(texto);
  if (!doc || doc->tipo != json::Tipo::Objeto) return false;
  const json::Valor* p = doc->membro("path");
  return p != nullptr && p->tipo == json::Tipo::Texto && p->texto == relay;
}

// The socket's folder, made private to the user: the socket in it is the way to the host.
// A folder already there must be a real folder of this user.
Resultado<void> prepararPastaSoquete(const std::string& pasta) {
  // EEXIST is accepted, so a second install reuses the folder.
  if (::mkdir(pasta.c_str(), 0700) != 0 && errno != EEXIST) {
    return falha("não foi possível criar " + pasta + ": " + std::strerror(errno));
  }
  struct stat st;
  // lstat does not follow links, so a symbolic link in the folder's place, a non-folder or another
  // user's folder is refused.
  if (::lstat(pasta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return falha(pasta + " existe e não é uma pasta deste usuário");
  }
  // mkdir's mode passes through the umask, and a folder already there keeps its old mode, so 0700
  // is set again.
  if (::chmod(pasta.c_str(), 0700) != 0) return falha("não foi possível proteger " + pasta + ": " + std::strerror(errno));
  return {};
}

// The relay and its manifest in the browser's host folder.
Resultado<void> colocarRetransmissor(const NavegadorIsolado& n, const std::string& programa,
                                     const std::vector<std::string>& ids) {
  std::error_code ec;
  // create_directories also succeeds when the folder exists. The relay is written before the
  // manifest naming it, and the socket folder comes last; a failure at a later step leaves the
  // earlier files in place.
  fs::create_directories(n.hosts, ec);
  if (ec) return falha("não foi possível criar " + n.hosts + ": " + ec.message());
  const std::string relay = caminhoRetransmissor(n);
  if (auto r = substituirArquivo(relay, programa, 0755); !r) return r;
  if (auto r = escreverManifesto(caminhoManifestoIsolado(n), relay, ids); !r) return r;
  return prepararPastaSoquete(pastaSoquete(n));
}

// The socket unit is written first; if that fails the service unit is not attempted, and the error
// is shown in every browser's line.
Resultado<void> escreverUnidades(const std::string& casa, const std::string& exe) {
  const std::string pasta = pastaUnidadesUsuario(casa);
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return falha("não foi possível criar " + pasta + ": " + ec.message());
  if (auto r = substituirArquivo((fs::path(pasta) / kUnidadeSoquete).string(), documentoUnidadeSoquete(), 0644); !r) {
    return r;
  }
  return substituirArquivo((fs::path(pasta) / kUnidadeServico).string(), documentoUnidadeServico(exe), 0644);
}

// The name is quoted because escaparCaminhoSystemd writes backslash sequences a shell would
// consume, such as \x2evar for a Flatpak folder.
std::string comandoAtivar(const std::string& unidade) {
  return "systemctl --user enable --now '" + unidade + "'";
}

// What a person is told when no user manager answers here, and what to do about it.
std::string semGerente(const std::string& unidade) {
  return "o systemd do usuário não respondeu (a ativação por soquete não está disponível aqui). Numa sessão "
         "gráfica deste usuário, rode: " +
         comandoAtivar(unidade);
}

}  // namespace

// Browsers come in the order of kConhecidos. Example: with casa /home/a and snap Chromium, the
// test is on /home/a/snap/chromium, app is /home/a/snap/chromium/common and hosts is
// /home/a/snap/chromium/common/chromium/NativeMessagingHosts.
std::vector<NavegadorIsolado> navegadoresIsolados(const std::string& casa) {
  std::vector<NavegadorIsolado> r;
  for (const Conhecido& c : kConhecidos) {
    const fs::path app = fs::path(casa) / c.app;
    // Snap's "common" folder may not be made yet; the snap's own folder says it is there.
    const std::string sinal = std::string_view(c.app).starts_with("snap/") ? app.parent_path().string() : app.string();
    if (!ehPasta(sinal)) continue;
    r.push_back({c.nome, app.string(), (app / c.perfil / "NativeMessagingHosts").string()});
  }
  return r;
}

std::string caminhoRetransmissor(const NavegadorIsolado& n) { return (fs::path(n.hosts) / kNomeRetransmissor).string(); }

std::string pastaSoquete(const NavegadorIsolado& n) { return (fs::path(n.app) / kPastaSoquete).string(); }

// Outer slashes are dropped and an empty path becomes "-". A run of slashes gives one "-", since
// an input "-" is written as \x2d and so r ends in "-" only after a slash. A dot is kept except
// first. Example: ".var/app/com.brave.Browser" gives "\x2evar-app-com.brave.Browser".
std::string escaparCaminhoSystemd(std::string_view caminho) {
  while (caminho.starts_with('/')) caminho.remove_prefix(1);
  while (caminho.ends_with('/')) caminho.remove_suffix(1);
  if (caminho.empty()) return "-";
  std::string r;
  char hex[5];
  for (std::size_t i = 0; i < caminho.size(); ++i) {
    const char c = caminho[i];
    const bool simples = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                         c == '_' || (c == '.' && i > 0);
    if (c == '/') {
      if (!r.ends_with('-')) r += '-';
    } else if (simples) {
      r += c;
    } else {
      // Four characters and the terminating zero fill hex exactly; the cast keeps bytes above 127
      // at two hex digits.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      r += hex;
    }
  }
  return r;
}

std::string unidadeDoNavegador(const std::string& casa, const NavegadorIsolado& n) {
  const std::string relativo = fs::path(n.app).lexically_relative(casa).string();
  std::string nome(kUnidadeSoquete);
  nome.insert(nome.find('@') + 1, escaparCaminhoSystemd(relativo));
  return nome;
}

// One text serves every browser, which is why only the service text is compared. Accept=yes starts
// one instance of the template service per connection.
std::string documentoUnidadeSoquete() {
  return "[Unit]\n"
         "Description=KOV Assinador: soquete para o navegador isolado em ~/%I\n"
         "\n"
         "[Socket]\n"
         "ListenStream=%h/%I/" +
         std::string(kPastaSoquete) + "/" + std::string(kNomeSoquete) +
         "\n"
         "SocketMode=0600\n"
         "DirectoryMode=0700\n"
         "Accept=yes\n"
         "RemoveOnStop=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=sockets.target\n";
}

// The quotes keep a path with spaces as one argument; standard error is discarded, so only the
// host's standard output goes back over the socket.
std::string documentoUnidadeServico(const std::string& exe) {
  return "[Unit]\n"
         "Description=KOV Assinador para um navegador isolado\n"
         "CollectMode=inactive-or-failed\n"
         "\n"
         "[Service]\n"
         "ExecStart=\"" +
         exe +
         "\" --retransmitido\n"
         "StandardInput=socket\n"
         "StandardOutput=socket\n"
         "StandardError=null\n";
}

// The third unit runs this executable at each start to place relays for browsers installed since.
std::vector<std::pair<std::string, std::string>> unidadesPacote(const std::string& exe) {
  return {
      {std::string(kUnidadeSoquete), documentoUnidadeSoquete()},
      {std::string(kUnidadeServico), documentoUnidadeServico(exe)},
      {std::string(kUnidadePreparo),
       "[Unit]\n"
       "Description=KOV Assinador: retransmissor para os navegadores isolados (snap, Flatpak) deste usuário\n"
       "\n"
       "[Service]\n"
       "Type=oneshot\n"
       "ExecStart=\"" + exe + "\" instalar --silencioso --so-isolados\n"},
  };
}

Systemctl systemctlPadrao() {
  return [](const std::vector<std::string>& args) {
    std::vector<std::string> todos = {"systemctl", "--user"};
    todos.insert(todos.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : todos) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t acoes;
    if (posix_spawn_file_actions_init(&acoes) != 0) return false;
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&acoes, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    // A fixed path: what runs is the system's systemctl, not one found through PATH.
    const int erro = posix_spawn(&pid, "/usr/bin/systemctl", &acoes, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acoes);
    if (erro != 0) return false;
    int status = 0;
    // waitpid is retried when a signal interrupts it; a killed systemctl or a nonzero exit gives
    // false.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
}

// With no sandboxed browser nothing is read, written or run. The executable is read once and
// copied to every browser; unit files are written only when the package's do not already serve it.
std::vector<std::string> instalarIsolados(const std::string& casa, const std::string& exe,
                                          const std::vector<std::string>& ids, const Systemctl& systemctl) {
  std::vector<std::string> linhas;
  const std::vector<NavegadorIsolado> navegadores = navegadoresIsolados(casa);
  if (navegadores.empty()) return linhas;
  bool lido = false;
  const std::string programa = lerTudo(exe, &lido);
  Resultado<void> unidades = {};
  bool proprias = false;
  if (!lido || programa.empty()) {
    unidades = falha("não foi possível ler " + exe);
  } else if (!unidadesDoPacote(exe)) {
    unidades = escreverUnidades(casa, exe);
    proprias = true;
  }
  // The manager reads this user's unit files again only when they were written now.
  const bool gerente = unidades && systemctl && systemctl({proprias ? "daemon-reload" : "show-environment"});
  for (const NavegadorIsolado& n : navegadores) {
    const std::string unidade = unidadeDoNavegador(casa, n);
    std::string linha = n.nome + ": ";
    if (!lido || programa.empty()) {
      linhas.push_back(linha + "não atendido: não foi possível ler " + exe + " para copiá-lo.");
      continue;
    }
    if (auto r = colocarRetransmissor(n, programa, ids); !r) {
      linhas.push_back(linha + "não atendido: " + r.error()->Error() + ".");
      continue;
    }
    linha += "retransmissor instalado em " + n.hosts + "; ";
    // The relay and manifest stay even when the service cannot be prepared or enabled; the line
    // names the step still missing.
    if (!unidades) {
      linha += "o serviço do usuário não pôde ser preparado (" + unidades.error()->Error() + ").";
    } else if (!gerente) {
      linha += "o serviço do usuário não pôde ser ativado: " + semGerente(unidade);
    } else if (!systemctl({"enable", "--now", unidade})) {
      linha += "o systemd do usuário recusou ativar o serviço. Rode " + comandoAtivar(unidade) +
               " para ver o motivo.";
    } else {
      linha += "serviço do usuário ativo. Feche e abra o navegador.";
    }
    linhas.push_back(std::move(linha));
  }
  return linhas;
}

// Without a manager, nothing is disabled but files are still removed. Only browsers whose manifest
// names their relay path are touched, whatever that relay holds.
void desinstalarIsolados(const std::string& casa, const std::string& exe, const Systemctl& systemctl) {
  const bool gerente = systemctl && systemctl({"show-environment"});
  for (const NavegadorIsolado& n : navegadoresIsolados(casa)) {
    const std::string relay = caminhoRetransmissor(n);
    const std::string manifesto = caminhoManifestoIsolado(n);
    if (!manifestoAponta(manifesto, relay)) continue;
    // The socket unit is disabled before its files go; unlink and rmdir results are ignored, and
    // rmdir keeps a folder that still holds anything.
    if (gerente) (void)systemctl({"disable", "--now", unidadeDoNavegador(casa, n)});
    ::unlink(manifesto.c_str());
    ::unlink(relay.c_str());
    ::unlink(caminhoSoquete(n).c_str());
    ::rmdir(pastaSoquete(n).c_str());
  }
  // This user's units go only when they start this executable.
  const fs::path pasta = pastaUnidadesUsuario(casa);
  // A missing file reads as empty and never matches, so nothing is removed; package units are
  // never touched here.
  if (lerTudo((pasta / kUnidadeServico).string()) == documentoUnidadeServico(exe)) {
    ::unlink((pasta / kUnidadeServico).c_str());
    ::unlink((pasta / kUnidadeSoquete).c_str());
    if (gerente) (void)systemctl({"daemon-reload"});
  }
}

std::vector<std::string> relatorioIsolados(const std::string& casa, const std::string& exe,
                                           const Systemctl& systemctl) {
  std::vector<std::string> linhas;
  const bool gerente = systemctl && systemctl({"show-environment"});
  for (const NavegadorIsolado& n : navegadoresIsolados(casa)) {
    const std::string relay = caminhoRetransmissor(n);
    const std::string unidade = unidadeDoNavegador(casa, n);
    std::string linha = n.nome + " (" + n.app + "): ";
    struct stat st;
    // stat follows links; the relay must be a regular file and its manifest must name it, or the
    // line asks for an install.
    const bool copia = ::stat(relay.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!copia || !manifestoAponta(caminhoManifestoIsolado(n), relay)) {
      linhas.push_back(linha + "retransmissor ausente. Rode: kov-assinador instalar");
      continue;
    }
    linha += "retransmissor instalado";
    bool mesmo = false;
    // && reads mesmo after the comparison has run, and it is true only when exe opened; an empty
    // or unreadable exe is reported as another version.
    if (!exe.empty() && lerTudo(relay) == lerTudo(exe, &mesmo) && mesmo) {
      linha += "; ";
    } else {
      linha += " (de outra versão: rode kov-assinador instalar para atualizá-lo); ";
    }
    if (!gerente) {
      linha += "serviço do usuário desconhecido: " + semGerente(unidade);
    } else if (systemctl({"is-active", "--quiet", unidade})) {
      linha += "serviço do usuário ativo";
    } else {
      linha += "serviço do usuário inativo; rode: " + comandoAtivar(unidade);
    }
    linhas.push_back(std::move(linha));
  }
  return linhas;
}

std::vector<std::string> relatorioIsoladosDoUsuario(const std::string& exe) {
  return relatorioIsolados(pastaPessoal(), exe, systemctlPadrao());
}

}  // namespace kov
