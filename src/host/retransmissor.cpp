// The relay and the service's first step (retransmissor.h). The relay runs inside the
// browser's sandbox, against whatever libraries are there, so it is part of the static
// entry program and uses nothing but the C library.
#include "host/retransmissor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "comum/descritor.h"
#include "host/fluxo.h"
#include "host/mensagem.h"

namespace kov::host {
namespace {

// How far up from the relay's own path the socket's folder is looked for: the deepest
// host folder (Brave's, config/BraveSoftware/Brave-Browser/NativeMessagingHosts) is four
// levels below the app folder, and the relay one more.
constexpr int kNiveis = 5;

// An origin is a short text; anything longer is not one.
constexpr std::size_t kMaximoOrigem = 256;

constexpr std::string_view kTextoSemServico =
    "O KOV Assinador não foi encontrado por este navegador, que roda isolado (snap ou Flatpak). "
    "Feche o navegador, abra um terminal e rode: kov-assinador instalar. Se o aviso continuar, "
    "rode kov-assinador diagnostico para ver o que falta (o serviço do usuário precisa estar ativo: "
    "systemctl --user status 'kov-assinador-retransmissor@*.socket').";

bool mesmoUsuario(int fd) {
  ucred cred{};
  socklen_t n = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0 || n != sizeof cred) return false;
  return cred.uid == ::getuid();
}

// A connected socket to the first socket found in a "kov-assinador" folder in a folder
// above `pasta` whose server runs as this user; invalid when there is none.
Descritor conectar(std::string pasta) {
  for (int nivel = 0; nivel < kNiveis && !pasta.empty(); ++nivel) {
    const std::size_t barra = pasta.rfind('/');
    if (barra == std::string::npos || barra == 0) break;
    pasta.resize(barra);
    std::string caminho = pasta;
    caminho.append(1, '/').append(kPastaSoquete).append(1, '/').append(kNomeSoquete);
    struct stat st;
    if (::lstat(caminho.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_un endereco{};
    endereco.sun_family = AF_UNIX;
    if (caminho.size() >= sizeof endereco.sun_path) continue;
    std::memcpy(endereco.sun_path, caminho.data(), caminho.size());
    Descritor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valido()) return {};
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco) != 0) continue;
    // A socket left there by someone else is not the host.
    if (!mesmoUsuario(s.fd())) continue;
    return s;
  }
  return {};
}

bool escreverTudo(int fd, const char* dados, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, dados, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    dados += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Passes bytes both ways until the service ends the connection. The browser's end of
// input is passed on as the end of the relay's writing, so the host sees it as its own;
// when nobody reads the relay's output any more, the connection is closed, so the host
// sees its reader gone as it would on a pipe (its open dialogs close, nothing is signed).
void passar(int entrada, int saida, int soquete) {
  char buffer[65536];
  bool entradaAberta = true;
  for (;;) {
    pollfd fds[3] = {{soquete, POLLIN, 0}, {entradaAberta ? entrada : -1, POLLIN, 0}, {saida, 0, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[2].revents & (POLLERR | POLLHUP)) != 0) return;
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(soquete, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !escreverTudo(saida, buffer, static_cast<std::size_t>(n))) return;
    }
    if (entradaAberta && fds[1].revents != 0) {
      const ssize_t n = ::read(entrada, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::shutdown(soquete, SHUT_WR);
        entradaAberta = false;
      } else if (!escreverTudo(soquete, buffer, static_cast<std::size_t>(n))) {
        return;
      }
    }
  }
}

// The browser's first request gets one answer saying what to do; then the relay ends.
int semServico(int entrada, int saida) {
  EntradaFd in(entrada);
  if (!lerMensagem(in)) return 0;
  std::string json = R"({"ok":false,"erro":")";
  json.append(kTextoSemServico).append(R"(","codigo":"loja"})");
  SaidaFd out(saida);
  (void)escreverMensagem(out, json);
  return 1;
}

}  // namespace

bool origemDeExtensao(std::string_view origem) {
  constexpr std::string_view inicio = "chrome-extension://";
  if (!origem.starts_with(inicio) || !origem.ends_with('/')) return false;
  const std::string_view id = origem.substr(inicio.size(), origem.size() - inicio.size() - 1);
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

int retransmitir(const std::string& proprio, std::string_view origem, int entrada, int saida) {
  Descritor soquete = conectar(proprio);
  if (!soquete.valido()) return semServico(entrada, saida);
  SaidaFd s(soquete.fd());
  if (!escreverMensagem(s, origem.substr(0, kMaximoOrigem))) return semServico(entrada, saida);
  passar(entrada, saida, soquete.fd());
  return 0;
}

std::optional<std::string> receberOrigem(int fd) {
  if (!mesmoUsuario(fd)) return std::nullopt;
  EntradaFd in(fd);
  auto corpo = lerMensagem(in);
  if (!corpo || corpo->size() > kMaximoOrigem) return std::nullopt;
  std::string origem(corpo->begin(), corpo->end());
  // The origin becomes the host's argument: only the form a browser gives is taken.
  if (!origemDeExtensao(origem)) return std::nullopt;
  return origem;
}

}  // namespace kov::host
