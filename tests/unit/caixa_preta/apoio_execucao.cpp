#include "apoio_execucao.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

extern char** environ;

namespace kov::caixa {
namespace {

// Variables of this process that must reach a child only when a test sets them.
bool particular(std::string_view entrada) {
  for (std::string_view nome : {"HOME=", "SOFTHSM2_CONF=", "KOV_TESTE_"}) {
    if (entrada.starts_with(nome)) return true;
  }
  return false;
}

std::vector<std::string> ambienteDoFilho(const std::vector<std::pair<std::string, std::string>>& extras) {
  std::vector<std::string> r;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    if (particular(v)) continue;
    bool trocada = false;
    for (const auto& [nome, valor] : extras) {
      if (v.starts_with(nome + "=")) trocada = true;
    }
    if (!trocada) r.emplace_back(v);
  }
  for (const auto& [nome, valor] : extras) r.push_back(nome + "=" + valor);
  return r;
}

Bytes decodificar64(const std::string& s) {
  Bytes b(s.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(b.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0 || s.size() % 4 != 0) return {};
  std::size_t tam = static_cast<std::size_t>(n);
  if (!s.empty() && s.back() == '=') --tam;
  if (s.size() > 1 && s[s.size() - 2] == '=') --tam;
  b.resize(tam);
  return b;
}

// Starts `c` with `in` and `out` as its standard input and output and, when not -1, `err`
// as its standard error; SIGPIPE at its default, in a process group of its own, so the
// whole tree (runner included) can be killed on a time-out. Gives posix_spawn's result.
int lancar(const Chamada& c, int in, int out, int err, pid_t& pid) {
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_adddup2(&acoes, in, 0);
  posix_spawn_file_actions_adddup2(&acoes, out, 1);
  if (err != -1) posix_spawn_file_actions_adddup2(&acoes, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t padrao;
  sigemptyset(&padrao);
  sigaddset(&padrao, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &padrao);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> todos{c.programa};
  todos.insert(todos.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& a : todos) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> amb = ambienteDoFilho(c.ambiente);
  std::vector<char*> envp;
  for (auto& e : amb) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = posix_spawn(&pid, c.programa.c_str(), &acoes, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

Fim rodar(const Chamada& c) {
  // A child that has gone must make our writes fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // The modes of files the child writes are part of what is checked.
  ::umask(022);
  Fim fim;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return fim;
  }
  pid_t pid = -1;
  const int rc = lancar(c, in[0], out[1], err[1], pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << c.programa << ": " << std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return fim;
  }

  int fdEntrada = in[1];
  std::string_view resto = c.entrada;
  if (resto.empty()) {
    ::close(fdEntrada);
    fdEntrada = -1;
  } else {
    ::fcntl(fdEntrada, F_SETFL, ::fcntl(fdEntrada, F_GETFL) | O_NONBLOCK);
  }
  const auto prazo = std::chrono::steady_clock::now() + c.limite;
  bool abertos[2] = {true, true};
  const int leitura[2] = {out[0], err[0]};
  std::string* destino[2] = {&fim.saida, &fim.erro};
  while (abertos[0] || abertos[1]) {
    const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(prazo - std::chrono::steady_clock::now());
    if (falta.count() <= 0) {
      fim.estourou = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int indice[3];
    for (int i = 0; i < 2; ++i) {
      if (abertos[i]) {
        fds[n] = {leitura[i], POLLIN, 0};
        indice[n++] = i;
      }
    }
    if (fdEntrada >= 0) {
      fds[n] = {fdEntrada, POLLOUT, 0};
      indice[n++] = 2;
    }
    if (::poll(fds, n, static_cast<int>(std::min<long long>(falta.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (indice[k] == 2) {
        ssize_t w = ::write(fdEntrada, resto.data(), resto.size());
        if (w > 0) resto.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 && errno != EAGAIN) resto = {};  // the child stopped reading
        if (resto.empty()) {
          ::close(fdEntrada);
          fdEntrada = -1;
        }
        continue;
      }
      char buf[16384];
      ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
      if (r > 0) {
        destino[indice[k]]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        abertos[indice[k]] = false;
      }
    }
  }
  if (fdEntrada >= 0) ::close(fdEntrada);
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  if (fim.estourou) {
    ::waitpid(pid, &st, 0);
  } else {
    // Output closed; the exit itself must follow within the same limit.
    for (;;) {
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() >= prazo) {
        fim.estourou = true;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      ::usleep(10000);
    }
  }
  fim.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return fim;
}

Hospedeiro::Hospedeiro(const Chamada& c) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  const int rc = lancar(c, in[0], out[1], -1, pid_);
  ::close(in[0]);
  ::close(out[1]);
  entrada_ = in[1];
  saida_ = out[0];
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << c.programa << ": " << std::strerror(rc);
    pid_ = -1;
    return;
  }
  if (!c.entrada.empty()) escrever(c.entrada);
}

Hospedeiro::~Hospedeiro() {
  if (entrada_ >= 0) ::close(entrada_);
  if (saida_ >= 0) ::close(saida_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    if (status_ < 0) ::waitpid(pid_, nullptr, 0);
  }
}

void Hospedeiro::escrever(std::string_view dados) {
  while (!dados.empty() && entrada_ >= 0) {
    ssize_t n = ::write(entrada_, dados.data(), dados.size());
    if (n <= 0) return;
    dados.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Hospedeiro::fecharEntrada() {
  if (entrada_ >= 0) ::close(entrada_);
  entrada_ = -1;
}

void Hospedeiro::fecharLeitorDaSaida() {
  if (saida_ >= 0) ::close(saida_);
  saida_ = -1;
}

std::string Hospedeiro::lerSaida(std::chrono::milliseconds limite) {
  std::string r;
  const auto prazo = std::chrono::steady_clock::now() + limite;
  while (saida_ >= 0) {
    const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(prazo - std::chrono::steady_clock::now());
    if (falta.count() <= 0) break;
    pollfd p{saida_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(falta.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(saida_, buf, sizeof buf);
    if (n <= 0) break;
    r.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

int Hospedeiro::esperar(std::chrono::milliseconds limite) {
  if (status_ >= 0 || pid_ <= 0) return status_;
  const auto prazo = std::chrono::steady_clock::now() + limite;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= prazo) return -1;
    ::usleep(10000);
  }
}

bool vivo(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string linha;
  if (!std::getline(f, linha)) return false;
  // The state follows the command name, which is in parentheses and may hold spaces.
  const auto fim = linha.rfind(')');
  return fim != std::string::npos && fim + 2 < linha.size() && linha[fim + 2] != 'Z' && linha[fim + 2] != 'X';
}

pid_t esperarPid(const std::filesystem::path& arquivo, std::chrono::milliseconds limite) {
  const auto prazo = std::chrono::steady_clock::now() + limite;
  for (;;) {
    std::ifstream f(arquivo);
    long pid = 0;
    if (f >> pid && pid > 0) return static_cast<pid_t>(pid);
    if (std::chrono::steady_clock::now() >= prazo) return -1;
    ::usleep(20000);
  }
}

std::string quadro(std::string_view corpo) {
  std::string q(4, '\0');
  const auto n = static_cast<std::uint32_t>(corpo.size());
  for (int i = 0; i < 4; ++i) q[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  q.append(corpo);
  return q;
}

std::string pedido(std::string_view acao, std::string_view dadosJson) {
  std::string s = R"({"acao":")" + std::string(acao) + R"(","origem":")" + std::string(kOrigemExtensao) + "\"";
  if (!dadosJson.empty()) s += R"(,"dados":)" + std::string(dadosJson);
  return s + "}";
}

std::vector<std::string> quadros(std::string_view saida) {
  std::vector<std::string> r;
  while (!saida.empty()) {
    if (saida.size() < 4) {
      ADD_FAILURE() << "standard output ends inside a frame header";
      break;
    }
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(saida[static_cast<std::size_t>(i)]);
    saida.remove_prefix(4);
    if (saida.size() < n) {
      ADD_FAILURE() << "frame of " << n << " bytes cut at " << saida.size();
      break;
    }
    r.emplace_back(saida.substr(0, n));
    saida.remove_prefix(n);
  }
  return r;
}

bool Dialogo::tem(std::string_view arg) const {
  for (const auto& a : args) {
    if (a == arg) return true;
  }
  return false;
}

bool Dialogo::valor(std::string_view prefixo, std::string* destino) const {
  for (const auto& a : args) {
    if (a.starts_with(prefixo)) {
      *destino = a.substr(prefixo.size());
      return true;
    }
  }
  destino->clear();
  return false;
}

std::vector<Dialogo> lerDialogos(const std::filesystem::path& arquivo) {
  std::vector<Dialogo> r;
  std::ifstream f(arquivo, std::ios::binary);
  if (!f) return r;
  std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Dialogo atual;
  std::size_t i = 0;
  while (i < texto.size()) {
    std::size_t fimArg = texto.find('\0', i);
    if (fimArg == std::string::npos) {
      ADD_FAILURE() << "dialog log ends inside an argument";
      break;
    }
    std::string arg = texto.substr(i, fimArg - i);
    i = fimArg + 1;
    if (arg == "--fim--") {
      r.push_back(std::move(atual));
      atual = {};
    } else {
      atual.args.push_back(std::move(arg));
    }
  }
  return r;
}

std::string b64De(BytesVista dados) {
  std::string s(4 * ((dados.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), dados.data(), static_cast<int>(dados.size()));
  s.resize(static_cast<std::size_t>(n));
  return s;
}

std::string impressaoDe(BytesVista der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), md);
  std::string s;
  char hex[3];
  for (unsigned char b : md) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    s += hex;
  }
  return s;
}

std::string codigoDe(BytesVista digest) {
  char s[10];
  std::snprintf(s, sizeof s, "%02X%02X-%02X%02X", digest[0], digest[1], digest[2], digest[3]);
  return s;
}

bool assinaturaConfere(const std::string& certificadoB64, BytesVista digest, const std::string& assinaturaB64) {
  Bytes der = decodificar64(certificadoB64);
  Bytes assinatura = decodificar64(assinaturaB64);
  if (der.empty() || assinatura.empty()) return false;
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return false;
  EVP_PKEY* pub = X509_get0_pubkey(x);
  EVP_PKEY_CTX* ctx = pub ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr;
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx, assinatura.data(), assinatura.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  X509_free(x);
  return ok;
}

}  // namespace kov::caixa
