#pragma once
/// HTTPS download: libcurl on POSIX systems, WinHTTP on Windows.
#include <cstddef>
#include <string>
#include <vector>

#include "comum/bytes.h"
#include "comum/erro.h"

namespace kov {

/// Transport settings a caller may give; the defaults are the product's.
struct OpcoesTransporte {
  /// PEM file of the trusted certificate authorities; empty: the system's store. libcurl
  /// only: on Windows, where trust is Windows' root store, a non-empty value is an error.
  std::string caminhoCA;
  /// "host:port:address:port" entries: connect elsewhere while keeping the URL's host
  /// for TLS verification (a non-empty list also bypasses any proxy). libcurl only, as above.
  std::vector<std::string> conectarEm;
  /// Overall time limit of the transfer, in seconds.
  long tempoLimiteSegundos = 300;
  /// Time limit to reach the server and finish the TLS handshake, in seconds.
  long tempoConexaoSegundos = 15;
  /// The transfer is given up after this many seconds in a row without a byte arriving.
  long tempoSemProgressoSegundos = 30;
};

/// One HTTPS GET of `url`: the body when the status is 200 and the body holds at most
/// `limite` bytes; otherwise "o site respondeu %d", "arquivo grande demais" or the
/// transport's own error text. Redirects are followed, to https only. A server that cannot
/// be reached, or that stalls, is given up on by the limits of `opcoes`. On Windows the
/// proxy is the one the user's Windows is set to (fixed, PAC script or discovery).
Resultado<Bytes> baixarCom(const std::string& url, std::size_t limite, const OpcoesTransporte& opcoes = {});

}  // namespace kov
