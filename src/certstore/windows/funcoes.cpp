/*
 * Builds the table of real Windows functions once. Opening MY is the only wrapper, because
 * CertOpenStore needs arguments that the table's no-argument slot cannot pass.
 */
#include "certstore/windows/funcoes.h"

namespace certstore::windows {
namespace {

HCERTSTORE WINAPI abrirMySistema() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
}

}  // namespace

const Funcoes& funcoesSistema() {
  static const Funcoes f{
      abrirMySistema,         ::CryptAcquireCertificatePrivateKey,
      ::NCryptSignHash,       ::NCryptFreeObject,
      ::CryptAcquireContextW, ::CryptCreateHash,
      ::CryptSetHashParam,    ::CryptSignHashW,
      ::CryptDestroyHash,     ::CryptReleaseContext,
  };
  return f;
}

}  // namespace certstore::windows
