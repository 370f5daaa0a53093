#pragma once
/// The Windows calls the certificate store makes where a failure carries a code the user
/// must hear about (opening MY, acquiring a key, signing), as one table of function
/// pointers: the product uses the system's, a test puts in functions that answer with
/// chosen Windows codes (Wine cannot produce a card's codes).
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

namespace certstore::windows {

struct Funcoes {
  /// Opens the current user's MY store, read-write (an import writes into it).
  HCERTSTORE(WINAPI* abrirMy)();
  decltype(&::CryptAcquireCertificatePrivateKey) adquirirChave;
  decltype(&::NCryptSignHash) ncryptAssinar;
  decltype(&::NCryptFreeObject) ncryptLiberar;
  decltype(&::CryptAcquireContextW) cspAdquirir;
  decltype(&::CryptCreateHash) cspCriarHash;
  decltype(&::CryptSetHashParam) cspDefinirHash;
  decltype(&::CryptSignHashW) cspAssinar;
  decltype(&::CryptDestroyHash) cspDestruirHash;
  decltype(&::CryptReleaseContext) cspLiberar;
};

/// The system's own functions.
const Funcoes& funcoesSistema();

}  // namespace certstore::windows
