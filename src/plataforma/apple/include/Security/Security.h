#pragma once
/// Stand-in for the Security calls the keychain code makes, for builds without the Apple
/// frameworks (see CoreFoundation/CoreFoundation.h).
#include <CoreFoundation/CoreFoundation.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kovSecIdentity* SecIdentityRef;
typedef struct kovSecCertificate* SecCertificateRef;
typedef struct kovSecKey* SecKeyRef;
typedef struct kovSecPolicy* SecPolicyRef;
typedef struct kovSecTrust* SecTrustRef;
typedef CFStringRef SecKeyAlgorithm;

/// Status codes the keychain code and its store name.
enum {
  errSecSuccess = 0,
  errSecUnimplemented = -4,
  errSecParam = -50,
  errSecUserCanceled = -128,
  errSecAuthFailed = -25293,
  errSecItemNotFound = -25300,
  errSecNoDefaultKeychain = -25307,
  errSecInteractionNotAllowed = -25308,
};

/// Search query keys and values.
extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassIdentity;
extern const CFStringRef kSecReturnRef;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitAll;
extern const CFStringRef kSecAttrAccessGroup;
extern const CFStringRef kSecAttrAccessGroupToken;

/// Digest-signing algorithms: the input is the digest itself.
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA1;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA256;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA384;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA512;

/// Keychain search: on success *result is an owned array of identities.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
OSStatus SecItemDelete(CFDictionaryRef query);
OSStatus SecPKCS12Import(CFDataRef pkcs12Data, CFDictionaryRef options, CFArrayRef* items);

/// Identities and certificates.
OSStatus SecIdentityCopyCertificate(SecIdentityRef identity, SecCertificateRef* certificate);
OSStatus SecIdentityCopyPrivateKey(SecIdentityRef identity, SecKeyRef* privateKey);
CFDataRef SecCertificateCopyData(SecCertificateRef certificate);

/// Chain assembly.
SecPolicyRef SecPolicyCreateBasicX509(void);
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust);
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);
CFIndex SecTrustGetCertificateCount(SecTrustRef trust);
/// Borrowed certificate at `ix` of the evaluated chain. Deprecated by the platform (since
/// macOS 12, for a call that copies the whole chain), as the stand-in marks it too.
SecCertificateRef SecTrustGetCertificateAtIndex(SecTrustRef trust, CFIndex ix)
    __attribute__((deprecated("use SecTrustCopyCertificateChain")));

/// Signing: an owned signature, or NULL with an owned error in *error.
CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef dataToSign,
                                CFErrorRef* error);

#ifdef __cplusplus
}
#endif
