#include "atualizacao/baixar_https.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "comum/configuracao_openssl.h"

namespace kov {
namespace {

struct LiberaEasy {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct LiberaLista {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Recepcao {
  CURL* curl = nullptr;
  std::size_t limite = 0;
  Bytes corpo;
  bool grandeDemais = false;
  long statusRecusado = 0;  // non-200 status seen while the body started arriving
};

// Body arrives only after the status line, so the status is known here: a non-200 answer
// or a body past the limit stops the transfer instead of reading the rest.
std::size_t receber(char* dados, std::size_t tamanho, std::size_t n, void* usuario) {
  auto* r = static_cast<Recepcao*>(usuario);
  const std::size_t total = tamanho * n;
  long status = 0;
  curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    r->statusRecusado = status;
    return 0;
  }
  if (total > r->limite - r->corpo.size()) {
    r->grandeDemais = true;
    return 0;
  }
  r->corpo.insert(r->corpo.end(), reinterpret_cast<const std::uint8_t*>(dados),
                  reinterpret_cast<const std::uint8_t*>(dados) + total);
  return total;
}

void iniciarCurl() {
  static std::once_flag feito;
  std::call_once(feito, [] {
    carregarConfiguracaoOpenssl();  // TLS as the system configures it
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

Resultado<Bytes> baixarCom(const std::string& url, std::size_t limite, const OpcoesTransporte& opcoes) {
  iniciarCurl();
  // Everything the handle points at is declared first so it outlives the handle.
  char erroCurl[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, LiberaLista> conectar;
  for (const auto& e : opcoes.conectarEm) {
    curl_slist* nova = curl_slist_append(conectar.get(), e.c_str());
    if (!nova) return falha("curl_slist_append falhou");
    conectar.release();
    conectar.reset(nova);
  }
  Recepcao r;
  r.limite = limite;

  std::unique_ptr<CURL, LiberaEasy> curl(curl_easy_init());
  if (!curl) return falha("curl_easy_init falhou");
  CURL* c = curl.get();
  r.curl = c;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed as an ordinary client would (the site may move its files to
  // another server), but only to https and at most ten times.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, opcoes.tempoLimiteSegundos);
  // A stalled server must not hold the host for the whole overall limit: the request loop
  // answers nothing else meanwhile.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, opcoes.tempoConexaoSegundos);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, opcoes.tempoSemProgressoSegundos);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, erroCurl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receber);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  if (!opcoes.caminhoCA.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opcoes.caminhoCA.c_str());
  if (conectar) {
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, conectar.get());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (r.statusRecusado != 0 || (rc == CURLE_OK && status != 200)) {
    const long s = r.statusRecusado != 0 ? r.statusRecusado : status;
    char texto[64];
    std::snprintf(texto, sizeof texto, "o site respondeu %ld", s);
    return falha(std::string(texto));
  }
  if (r.grandeDemais) return falha("arquivo grande demais");
  if (rc != CURLE_OK) return falha(erroCurl[0] != '\0' ? std::string(erroCurl) : std::string(curl_easy_strerror(rc)));
  return std::move(r.corpo);
}

}  // namespace kov
