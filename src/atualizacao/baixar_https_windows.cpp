// HTTPS download over WinHTTP: the proxy the user's Windows is set to (a fixed proxy, a
// PAC script or automatic discovery), the server checked against Windows' own root store.
#include "atualizacao/baixar_https.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "comum/utf16.h"

namespace kov {
namespace {

struct Alca {
  HINTERNET h = nullptr;
  explicit Alca(HINTERNET h) : h(h) {}
  ~Alca() {
    if (h) ::WinHttpCloseHandle(h);
  }
  Alca(const Alca&) = delete;
  Alca& operator=(const Alca&) = delete;
};

// Strings WinHTTP hands out for the caller to free with GlobalFree.
struct TextoGlobal {
  LPWSTR p = nullptr;
  ~TextoGlobal() {
    if (p) ::GlobalFree(p);
  }
};

std::string erroDeRede(DWORD codigo) {
  switch (codigo) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // what Wine's WinHTTP gives for a read that timed out
      return "o site demorou demais para responder";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "o endereço do site não foi encontrado";
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "não foi possível conectar ao site";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "o certificado do site não foi aceito";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "o site redirecionou para um endereço sem https";
    default: {
      char texto[48];
      std::snprintf(texto, sizeof texto, "erro de rede %lu", static_cast<unsigned long>(codigo));
      return texto;
    }
  }
}

struct Proxy {
  std::wstring servidores;  // "host:port", or several separated by ';'
  std::wstring excecoes;
};

// The proxy for `url` as the user's Windows is set: a PAC script or automatic discovery
// first (their answer names the proxy for this very URL), else the fixed proxy, else none.
// A PAC script that cannot be fetched or run leaves the fixed proxy, as browsers do. It is
// decided before the download's session is opened: a proxy given to an open session or
// request is not honoured everywhere, one given to WinHttpOpen is.
std::optional<Proxy> proxyDoSistema(const std::wstring& url, DWORD tempoConexao) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie)) return std::nullopt;
  TextoGlobal autoConfig{ie.lpszAutoConfigUrl}, fixo{ie.lpszProxy}, excecoes{ie.lpszProxyBypass};
  if (ie.fAutoDetect || ie.lpszAutoConfigUrl) {
    WINHTTP_AUTOPROXY_OPTIONS ao{};
    if (ie.lpszAutoConfigUrl) {
      ao.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      ao.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
    }
    if (ie.fAutoDetect) {
      ao.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      ao.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    ao.fAutoLogonIfChallenged = TRUE;
    Alca pac(::WinHttpOpen(L"KOV-Assinador", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0));
    WINHTTP_PROXY_INFO info{};
    if (pac.h) {
      ::WinHttpSetTimeouts(pac.h, tempoConexao, tempoConexao, tempoConexao, tempoConexao);
      if (::WinHttpGetProxyForUrl(pac.h, url.c_str(), &ao, &info)) {
        TextoGlobal servidores{info.lpszProxy}, semProxy{info.lpszProxyBypass};
        if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !info.lpszProxy) return std::nullopt;
        return Proxy{info.lpszProxy, info.lpszProxyBypass ? info.lpszProxyBypass : L""};
      }
    }
  }
  if (ie.lpszProxy) return Proxy{ie.lpszProxy, ie.lpszProxyBypass ? ie.lpszProxyBypass : L""};
  return std::nullopt;
}

// The request's answer: its status, then its body up to `limite` bytes.
Resultado<Bytes> receber(HINTERNET pedido, std::size_t limite, const std::atomic<bool>& abandonada) {
  if (!::WinHttpSendRequest(pedido, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(pedido, nullptr)) {
    return falha(erroDeRede(::GetLastError()));
  }
  DWORD status = 0, tam = sizeof status;
  if (!::WinHttpQueryHeaders(pedido, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &tam, WINHTTP_NO_HEADER_INDEX)) {
    return falha(erroDeRede(::GetLastError()));
  }
  if (status != 200) {
    char texto[64];
    std::snprintf(texto, sizeof texto, "o site respondeu %lu", static_cast<unsigned long>(status));
    return falha(std::string(texto));
  }
  Bytes corpo;
  std::vector<std::uint8_t> bloco(64 * 1024);
  while (!abandonada) {
    DWORD lidos = 0;
    if (!::WinHttpReadData(pedido, bloco.data(), static_cast<DWORD>(bloco.size()), &lidos)) {
      return falha(erroDeRede(::GetLastError()));
    }
    if (lidos == 0) return corpo;
    if (lidos > limite - corpo.size()) return falha("arquivo grande demais");
    corpo.insert(corpo.end(), bloco.begin(), bloco.begin() + lidos);
  }
  return falha(erroDeRede(ERROR_WINHTTP_TIMEOUT));
}

DWORD emMilissegundos(long segundos) { return static_cast<DWORD>(std::clamp<long>(segundos, 1, 86400) * 1000); }

// The whole transfer, given up between reads once `abandonada` is set.
Resultado<Bytes> transferir(const std::string& url, std::size_t limite, const OpcoesTransporte& opcoes,
                            const std::atomic<bool>& abandonada) {
  const std::wstring urlW = largo(url);
  URL_COMPONENTS partes{};
  partes.dwStructSize = sizeof partes;
  partes.dwHostNameLength = static_cast<DWORD>(-1);
  partes.dwUrlPathLength = static_cast<DWORD>(-1);
  partes.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(urlW.c_str(), 0, 0, &partes) || partes.nScheme != INTERNET_SCHEME_HTTPS) {
    return falha("endereço inválido: só https");
  }
  const std::wstring host(partes.lpszHostName, partes.dwHostNameLength);
  std::wstring caminho(partes.lpszUrlPath, partes.dwUrlPathLength);
  caminho.append(partes.lpszExtraInfo, partes.dwExtraInfoLength);
  if (caminho.empty()) caminho = L"/";

  const DWORD tempoConexao = emMilissegundos(opcoes.tempoConexaoSegundos);
  const auto proxy = proxyDoSistema(urlW, tempoConexao);
  Alca sessao(proxy ? ::WinHttpOpen(L"KOV-Assinador", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->servidores.c_str(),
                                    proxy->excecoes.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy->excecoes.c_str(), 0)
                    : ::WinHttpOpen(L"KOV-Assinador", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
  if (!sessao.h) return falha(erroDeRede(::GetLastError()));
  const DWORD semProgresso = emMilissegundos(opcoes.tempoSemProgressoSegundos);
  ::WinHttpSetTimeouts(sessao.h, tempoConexao, tempoConexao, semProgresso, semProgresso);
  Alca conexao(::WinHttpConnect(sessao.h, host.c_str(), partes.nPort, 0));
  if (!conexao.h) return falha(erroDeRede(::GetLastError()));
  Alca pedido(::WinHttpOpenRequest(conexao.h, L"GET", caminho.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!pedido.h) return falha(erroDeRede(::GetLastError()));

  // Redirects as an ordinary client follows them, never from https down to http.
  DWORD politica = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(pedido.h, WINHTTP_OPTION_REDIRECT_POLICY, &politica, sizeof politica);
  DWORD maxRedir = 10;
  ::WinHttpSetOption(pedido.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedir, sizeof maxRedir);

  return receber(pedido.h, limite, abandonada);
}

}  // namespace

Resultado<Bytes> baixarCom(const std::string& url, std::size_t limite, const OpcoesTransporte& opcoes) {
  // Windows decides trust and routing itself; a caller's CA file or address override would
  // be silently ignored, which a test must not mistake for being honoured.
  if (!opcoes.caminhoCA.empty() || !opcoes.conectarEm.empty()) {
    return falha("caminhoCA e conectarEm não existem no Windows");
  }
  // A blocking WinHTTP call cannot be relied on to end when asked (closing its handle does
  // not stop it everywhere), so the transfer runs on a thread of its own and the overall
  // limit is kept here. A transfer given up on stops at its next read, within the stall
  // limit, and nobody waits for it.
  struct Transferencia {
    std::atomic<bool> abandonada{false};
    std::promise<Resultado<Bytes>> resultado;
  };
  auto t = std::make_shared<Transferencia>();
  auto futuro = t->resultado.get_future();
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(opcoes.tempoLimiteSegundos);
  std::thread([t, url, limite, opcoes] { t->resultado.set_value(transferir(url, limite, opcoes, t->abandonada)); })
      .detach();
  if (futuro.wait_until(prazo) == std::future_status::timeout) {
    t->abandonada = true;
    return falha(erroDeRede(ERROR_WINHTTP_TIMEOUT));
  }
  return futuro.get();
}

}  // namespace kov
