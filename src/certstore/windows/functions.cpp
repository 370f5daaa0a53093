/*
 * Builds the table of real Windows functions once. Every slot points straight at a system call
 * except opening MY, which needs fixed arguments.
 */
#include "certstore/windows/functions.h"

namespace certstore::windows {
namespace {

HCERTSTORE WINAPI openSystemMy() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
}

}  // namespace

const Functions& systemFunctions() {
  // A function-local static is built on the first call and shared by every later caller.
  static const Functions f{
      openSystemMy,         ::CryptAcquireCertificatePrivateKey,
      ::NCryptSignHash,       ::NCryptFreeObject,
      ::CryptAcquireContextW, ::CryptCreateHash,
      ::CryptSetHashParam,    ::CryptSignHashW,
      ::CryptDestroyHash,     ::CryptReleaseContext,
      ::CertFindCertificateInStore, ::CertEnumCertificatesInStore,
      ::CertCreateCertificateChainEngine, ::CertGetCertificateChain,
  };
  return f;
}

}  // namespace certstore::windows
