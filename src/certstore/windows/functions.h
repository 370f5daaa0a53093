#pragma once
/// The Windows calls the certificate store makes where a failure carries a code the user
/// must hear about (opening MY, acquiring a key, signing), or whose way of being called
/// matters (finding, listing, chain building), as one table of function pointers: the
/// product uses the system's, a test puts in functions that answer with chosen Windows
/// codes (Wine cannot produce a card's codes), hang like a stuck provider, or record how
/// they were called.
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

namespace certstore::windows {

struct Functions {
  /// Opens the current user's MY store, read-write (an import writes into it).
  HCERTSTORE(WINAPI* OpenMy)();
  decltype(&::CryptAcquireCertificatePrivateKey) AcquireKey;
  decltype(&::NCryptSignHash) NcryptSign;
  decltype(&::NCryptFreeObject) NcryptFree;
  decltype(&::CryptAcquireContextW) CspAcquire;
  decltype(&::CryptCreateHash) CspCreateHash;
  decltype(&::CryptSetHashParam) CspSetHash;
  decltype(&::CryptSignHashW) CspSign;
  decltype(&::CryptDestroyHash) CspDestroyHash;
  decltype(&::CryptReleaseContext) CspRelease;
  decltype(&::CertFindCertificateInStore) FindInStore;
  decltype(&::CertEnumCertificatesInStore) EnumInStore;
  decltype(&::CertCreateCertificateChainEngine) CreateChainEngine;
  decltype(&::CertGetCertificateChain) GetChain;
};

/// The system's own functions.
const Functions& systemFunctions();

}  // namespace certstore::windows
