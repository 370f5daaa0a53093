#include "comum/configuracao_openssl.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>

#include <mutex>

namespace kov {
namespace {

bool gAdiada = false;

}  // namespace

void adiarConfiguracaoOpenssl() { gAdiada = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1; }

void carregarConfiguracaoOpenssl() {
  // Without the deferral OpenSSL has read it already, the usual way.
  if (!gAdiada) return;
  static std::once_flag feito;
  std::call_once(feito, [] {
    // The file OpenSSL itself would have read (OPENSSL_CONF or the built-in path), with
    // the same leniency: a missing file or a failing module does not stop the work.
    (void)CONF_modules_load_file(nullptr, nullptr,
                                 CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE |
                                     CONF_MFLAGS_IGNORE_RETURN_CODES);
  });
}

}  // namespace kov
