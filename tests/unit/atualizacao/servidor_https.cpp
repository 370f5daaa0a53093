/*
 * Provides a local HTTPS server for the update tests. The constructor creates a new EC P-256 CA
 * and a server certificate for the given host, writes the CA as PEM into a fresh temp folder,
 * binds a loopback socket on a port the kernel picks, and only then starts the serving thread.
 * That thread handles one connection at a time: TLS handshake, read the request head, record the
 * GET path, then send the canned response for that path or stall. servir and pedidos share the
 * response map and request list with the thread under mutex_. transporte() gives clients the
 * options that reach this server under the host's real name and trust its CA.
 */
#include "servidor_https.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "comum/openssl.h"

namespace kov::teste {
namespace {

// Sockets close on exec: atomically where the system can; on macOS right after they open.
#if defined(SOCK_CLOEXEC)
constexpr int kSockCloexec = SOCK_CLOEXEC;
#else
constexpr int kSockCloexec = 0;
#endif
int comCloexec(int fd) {
  // Only where the flag could not be passed to socket() is FD_CLOEXEC set afterwards; a negative
  // fd is passed through unchanged for the caller to check.
  if (fd >= 0 && kSockCloexec == 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

using Chave = ssl::ChavePtr;
using Cert = ssl::X509Ptr;

void exigir(bool ok, const char* oque) {
  if (!ok) throw std::runtime_error(std::string("servidor de teste: ") + oque);
}

// The context names the issuer and subject, so values such as "hash" for the key identifier are
// computed from the right certificates. The extension is copied into x, then freed here.
void extensao(X509* emissor, X509* x, int nid, const char* valor) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, emissor, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor);
  exigir(e != nullptr, "extensão");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

Cert certificado(const char* cn, EVP_PKEY* chave, X509* emissor, long serial) {
  Cert x(X509_new());
  // Value 2 selects an X.509 v3 certificate, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Valid from one hour ago to one day ahead, which leaves room for small clock differences during
  // a test run.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate names itself as issuer, making it self-issued, as the CA is.
  X509_set_issuer_name(x.get(), X509_get_subject_name(emissor ? emissor : x.get()));
  X509_set_pubkey(x.get(), chave);
  return x;
}

}  // namespace

ServidorHttps::ServidorHttps(const std::string& nomeHost) : nomeHost_(nomeHost) {
  // A client that drops a connection mid-body must not take the test process down.
  ::signal(SIGPIPE, SIG_IGN);

  std::string modelo = (std::filesystem::temp_directory_path() / "teste-https-XXXXXX").string();
  exigir(::mkdtemp(modelo.data()) != nullptr, "mkdtemp");
  pasta_ = modelo;
  caminhoCA_ = pasta_ / "ca.pem";

  Chave chaveCA(EVP_EC_gen("P-256"));
  Chave chaveServidor(EVP_EC_gen("P-256"));
  exigir(chaveCA && chaveServidor, "chaves");
  Cert ca = certificado("Teste CA", chaveCA.get(), nullptr, 1);
  extensao(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  extensao(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  extensao(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  exigir(X509_sign(ca.get(), chaveCA.get(), EVP_sha256()) > 0, "assinar CA");

  Cert servidor = certificado(nomeHost.c_str(), chaveServidor.get(), ca.get(), 2);
  extensao(ca.get(), servidor.get(), NID_basic_constraints, "CA:FALSE");
  // The host name is carried in the subject alternative name, which is what TLS clients match, not
  // only in the CN.
  extensao(ca.get(), servidor.get(), NID_subject_alt_name, ("DNS:" + nomeHost).c_str());
  extensao(ca.get(), servidor.get(), NID_ext_key_usage, "serverAuth");
  exigir(X509_sign(servidor.get(), chaveCA.get(), EVP_sha256()) > 0, "assinar servidor");

  // The CA's PEM file is what transporte() later hands to clients as caminhoCA.
  FILE* f = std::fopen(caminhoCA_.c_str(), "w");
  exigir(f != nullptr, "gravar CA");
  PEM_write_X509(f, ca.get());
  std::fclose(f);

  // ctx_ is stored before the following checks, so the destructor frees it even when one of them
  // throws.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  exigir(ctx != nullptr, "SSL_CTX_new");
  ctx_ = ctx;
  exigir(SSL_CTX_use_certificate(ctx, servidor.get()) == 1, "certificado");
  exigir(SSL_CTX_use_PrivateKey(ctx, chaveServidor.get()) == 1, "chave");

  escuta_ = comCloexec(::socket(AF_INET, SOCK_STREAM | kSockCloexec, 0));
  exigir(escuta_ >= 0, "socket");
  sockaddr_in end{};
  end.sin_family = AF_INET;
  end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into porta_.
  end.sin_port = 0;
  exigir(::bind(escuta_, reinterpret_cast<sockaddr*>(&end), sizeof end) == 0, "bind");
  exigir(::listen(escuta_, 8) == 0, "listen");
  socklen_t tam = sizeof end;
  ::getsockname(escuta_, reinterpret_cast<sockaddr*>(&end), &tam);
  porta_ = ntohs(end.sin_port);
  // The thread starts last, so it never sees a half-built socket or context.
  thread_ = std::thread([this] { laco(); });
}

ServidorHttps::~ServidorHttps() {
  // parar_ is checked at least every 50 ms by the loop, and the same flag cuts short a stalled
  // response, so the join ends soon after.
  parar_ = true;
  if (thread_.joinable()) thread_.join();
  if (escuta_ >= 0) ::close(escuta_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ec;
  std::filesystem::remove_all(pasta_, ec);
}

void ServidorHttps::servir(const std::string& caminho, RespostaHttp r) {
  std::lock_guard<std::mutex> l(mutex_);
  // A later call for the same path replaces the earlier response.
  respostas_[caminho] = std::move(r);
}

std::vector<std::string> ServidorHttps::pedidos() const {
  std::lock_guard<std::mutex> l(mutex_);
  return pedidos_;
}

OpcoesTransporte ServidorHttps::transporte() const {
  OpcoesTransporte o;
  o.caminhoCA = caminhoCA_.string();
  // Pins the host name on port 443 to this loopback port, so certificate name checks see the real
  // name. The 30-second total limit is shorter than the product's default.
  o.conectarEm = {nomeHost_ + ":443:127.0.0.1:" + std::to_string(porta_)};
  o.tempoLimiteSegundos = 30;
  return o;
}

void ServidorHttps::laco() {
  while (!parar_) {
    pollfd p{escuta_, POLLIN, 0};
    // A 50 ms wait bounds how long a stop request goes unnoticed while idle.
    if (::poll(&p, 1, 50) <= 0) continue;
#if defined(__linux__)
    int fd = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
#else
    int fd = comCloexec(::accept(escuta_, nullptr, nullptr));  // macOS has no accept4
#endif
    if (fd < 0) continue;
    // Bounded: a stuck client cannot hold the server for long.
    timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    // Connections are handled in turn on this thread, so a stalled one delays the next.
    atender(fd);
    ::close(fd);
  }
}

void ServidorHttps::atender(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  std::string pedido;
  if (SSL_accept(ssl) == 1) {
    char buf[4096];
    // Reads until the blank line that ends the headers, stopping once 65536 bytes have been read;
    // any request body is ignored.
    while (pedido.find("\r\n\r\n") == std::string::npos && pedido.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      pedido.append(buf, std::size_t(n));
    }
  }
  // A failed handshake or a non-GET request gets no reply and is not recorded.
  if (pedido.starts_with("GET ")) {
    const auto fim = pedido.find(' ', 4);
    const std::string caminho = pedido.substr(4, fim == std::string::npos ? std::string::npos : fim - 4);
    // Unknown paths are still recorded, then answered with 404.
    RespostaHttp r{404, "nada aqui", {}, false};
    {
      std::lock_guard<std::mutex> l(mutex_);
      pedidos_.push_back(caminho);
      if (auto it = respostas_.find(caminho); it != respostas_.end()) r = it->second;
    }
    if (r.travar) {
      // Stalls silently for up to 100 × 50 ms = 5 s, or until the server stops, and then closes
      // without replying.
      for (int i = 0; i < 100 && !parar_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      // Content-Length plus Connection: close tell the client where the body ends.
      // cabecalhosExtras must end in CRLF, because the blank line follows it directly.
      std::string saida = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                          std::to_string(r.corpo.size()) + "\r\nConnection: close\r\n" + r.cabecalhosExtras + "\r\n" +
                          r.corpo;
      std::size_t feito = 0;
      while (feito < saida.size()) {
        // Writes at most 16384 bytes per SSL_write and stops at the first failed write.
        int n = SSL_write(ssl, saida.data() + feito, int(std::min<std::size_t>(saida.size() - feito, 16384)));
        if (n <= 0) break;
        feito += std::size_t(n);
      }
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  // Clears this thread's OpenSSL error queue, so one connection's failures do not linger into the
  // next.
  ERR_clear_error();
}

}  // namespace kov::teste
