/*
 * Implements the black-box helpers. They check a process in /proc, poll a pid file, build request
 * bodies and split length-prefixed standard output into frames. They also parse the scripted
 * runner's NUL-separated dialog log and provide the Base64, SHA-1 fingerprint, verification code
 * and RSA signature check that answers are compared against. The functions keep no shared state;
 * assinaturaConfere relies on decodificar64 to turn Base64 back into bytes.
 */
#include "apoio_execucao.h"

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

namespace kov::caixa {
namespace {

// EVP_DecodeBlock yields 3 bytes per 4 characters, padding included, so one byte is dropped per
// trailing '='; "QQ==" decodes to 3 bytes, trimmed to 1.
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

}  // namespace

bool vivo(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string linha;
  // No readable stat line means the process no longer exists.
  if (!std::getline(f, linha)) return false;
  // The state follows the command name, which is in parentheses and may hold spaces.
  const auto fim = linha.rfind(')');
  // rfind skips any ')' inside the command name; the state letter is two past it, and Z (zombie)
  // or X (dead) count as not running.
  return fim != std::string::npos && fim + 2 < linha.size() && linha[fim + 2] != 'Z' && linha[fim + 2] != 'X';
}

pid_t esperarPid(const std::filesystem::path& arquivo, std::chrono::milliseconds limite) {
  const auto prazo = std::chrono::steady_clock::now() + limite;
  for (;;) {
    std::ifstream f(arquivo);
    long pid = 0;
    // A missing or empty file fails extraction and is retried every 20 ms until the deadline.
    if (f >> pid && pid > 0) return static_cast<pid_t>(pid);
    if (std::chrono::steady_clock::now() >= prazo) return -1;
    ::usleep(20000);
  }
}

std::string pedido(std::string_view acao, std::string_view dadosJson) {
  // pedido("listar") gives {"acao":"listar","origem":"<origin>"}; dadosJson is inserted as raw
  // JSON.
  std::string s = R"({"acao":")" + std::string(acao) + R"(","origem":")" + std::string(kOrigemExtensao) + "\"";
  if (!dadosJson.empty()) s += R"(,"dados":)" + std::string(dadosJson);
  return s + "}";
}

std::vector<std::string> quadros(std::string_view saida) {
  std::vector<std::string> r;
  while (!saida.empty()) {
    // Each frame is a header announcing the body length; the 4 header bytes are removed below
    // before the body is read.
    const auto anunciado = teste::tamanhoAnunciado(saida);
    if (!anunciado) {
      ADD_FAILURE() << "standard output ends inside a frame header";
      break;
    }
    const std::uint32_t n = *anunciado;
    saida.remove_prefix(4);
    // A short body is reported and parsing stops, keeping the frames already split.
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
    // The first match wins: prefix "--title=" on "--title=KOV" yields "KOV". destino must not be
    // null.
    if (a.starts_with(prefixo)) {
      *destino = a.substr(prefixo.size());
      return true;
    }
  }
  destino->clear();
  return false;
}

// Each argument ends in a NUL, and a "--fim--" argument closes one dialog; arguments after the
// last marker are dropped.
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
  // 4 characters per 3 bytes, plus room for the NUL that EVP_EncodeBlock writes; a 32-byte digest
  // gives 44 characters.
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
  // 20 digest bytes give 40 upper-case hex digits.
  for (unsigned char b : md) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    s += hex;
  }
  return s;
}

std::string codigoDe(BytesVista digest) {
  char s[10];
  // digest needs at least four bytes; 0A 1B 2C 3D gives "0A1B-2C3D", 9 characters plus NUL.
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
  // The key is borrowed from x and freed with it, so only ctx and x are released below.
  EVP_PKEY* pub = X509_get0_pubkey(x);
  EVP_PKEY_CTX* ctx = pub ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr;
  // digest is already hashed; setting SHA-256 makes verify expect it wrapped in a SHA-256
  // DigestInfo. Any failing step makes the result false.
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx, assinatura.data(), assinatura.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  X509_free(x);
  return ok;
}

}  // namespace kov::caixa
