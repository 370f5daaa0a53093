#pragma once
/// When the system's OpenSSL configuration file is read.

namespace kov {

/// Certificates, digests and RSA checks need nothing of the system's OpenSSL
/// configuration file, and reading it costs every start of the host: called first in
/// main, before anything of OpenSSL runs.
void adiarConfiguracaoOpenssl();
/// Reads the system's OpenSSL configuration (once) for work that must follow it, such as
/// the TLS settings of a download.
void carregarConfiguracaoOpenssl();

}  // namespace kov
