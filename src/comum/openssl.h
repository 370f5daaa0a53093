#pragma once
/// Owners of OpenSSL objects: one unique_ptr alias per type, each freed by its own function.
#include <openssl/bn.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kov::ssl {

/// Frees a T with F.
template <class T, void (*F)(T*)>
struct Libera {
  void operator()(T* p) const { F(p); }
};
/// Owner of a T freed with F.
template <class T, void (*F)(T*)>
using Ptr = std::unique_ptr<T, Libera<T, F>>;

using ChavePtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using ChaveCtxPtr = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Ptr = Ptr<X509, X509_free>;
using NomePtr = Ptr<X509_NAME, X509_NAME_free>;
using ExtensaoPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using ObjetoPtr = Ptr<ASN1_OBJECT, ASN1_OBJECT_free>;
using BitsPtr = Ptr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using OctetosPtr = Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using RestricoesBasicasPtr = Ptr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using VerificacaoPtr = Ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using BnPtr = Ptr<BIGNUM, BN_free>;
using ContextoBnPtr = Ptr<BN_CTX, BN_CTX_free>;

/// A stack of certificates it borrows (only the stack is freed).
struct LiberaPilha {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using PilhaPtr = std::unique_ptr<STACK_OF(X509), LiberaPilha>;
/// A stack that owns its certificates (each one freed with it).
struct LiberaPilhaECertificados {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using PilhaDonaPtr = std::unique_ptr<STACK_OF(X509), LiberaPilhaECertificados>;

}  // namespace kov::ssl
