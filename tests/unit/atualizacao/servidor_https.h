#pragma once
// A small HTTPS server on 127.0.0.1 for the download tests: its own CA and server
// certificate (for the maker's host name), made at start, answering canned responses.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "atualizacao/baixar_https.h"

namespace kov::teste {

struct RespostaHttp {
  RespostaHttp(int status = 200, std::string corpo = {}, std::string cabecalhosExtras = {}, bool travar = false)
      : status(status), corpo(std::move(corpo)), cabecalhosExtras(std::move(cabecalhosExtras)), travar(travar) {}
  int status;
  std::string corpo;
  std::string cabecalhosExtras;  // each ending in "\r\n"
  bool travar;                   // send nothing and hold the connection open
};

class ServidorHttps {
 public:
  /// Certificate for `nomeHost`, listening on an ephemeral loopback port.
  explicit ServidorHttps(const std::string& nomeHost);
  ~ServidorHttps();
  ServidorHttps(const ServidorHttps&) = delete;
  ServidorHttps& operator=(const ServidorHttps&) = delete;

  /// What a GET of `caminho` answers (anything else: 404).
  void servir(const std::string& caminho, RespostaHttp r);
  /// The paths requested so far, in order.
  std::vector<std::string> pedidos() const;
  int porta() const { return porta_; }
  /// The PEM file of the CA that signed the server certificate.
  const std::filesystem::path& caminhoCA() const { return caminhoCA_; }
  /// Transport options that trust the test CA and reach this server for `nomeHost`:443.
  OpcoesTransporte transporte() const;

 private:
  void laco();
  void atender(int fd);

  std::string nomeHost_;
  std::filesystem::path pasta_;
  std::filesystem::path caminhoCA_;
  void* ctx_ = nullptr;  // SSL_CTX*
  int escuta_ = -1;
  int porta_ = 0;
  std::atomic<bool> parar_{false};
  mutable std::mutex mutex_;
  std::map<std::string, RespostaHttp> respostas_;
  std::vector<std::string> pedidos_;
  std::thread thread_;
};

}  // namespace kov::teste
