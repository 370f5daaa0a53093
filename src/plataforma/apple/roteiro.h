#pragma once
/// Script and inspection of the CF/Security stand-in, for tests: what the keychain
/// searches, the trust engine and the signing call give, and what was asked of them.
/// All state is process-wide; `reiniciar` drops every object and script.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plataforma::roteiro {

using Bytes = std::vector<std::uint8_t>;

/// One certificate as the platform hands it out.
struct CertRoteiro {
  Bytes der;
  bool exportaFalha = false;  ///< SecCertificateCopyData gives NULL
};

/// The outcome of one SecKeyCreateSignature call.
struct AssinaturaRoteiro {
  enum class Modo {
    Real,   ///< a real signature with the key (a CFError when key and algorithm do not fit)
    Erro,   ///< NULL and a CFError
    Nada,   ///< NULL and no error
    Ambos,  ///< a signature AND a CFError (the caller must release both)
  };
  Modo modo = Modo::Real;
  std::string dominio;
  CFIndex codigo = 0;
  /// nullopt: CFErrorCopyDescription composes the platform's generic text (in Portuguese)
  std::optional<std::string> descricao;

  static AssinaturaRoteiro real() { return {}; }
  static AssinaturaRoteiro nada() { return {Modo::Nada, {}, 0, std::nullopt}; }
  static AssinaturaRoteiro erro(std::string dominio, CFIndex codigo,
                                std::optional<std::string> descricao = std::nullopt) {
    return {Modo::Erro, std::move(dominio), codigo, std::move(descricao)};
  }
};

/// One identity a search can find.
struct IdentidadeRoteiro {
  CertRoteiro cert;
  std::shared_ptr<EVP_PKEY> chave;  ///< private key used by Modo::Real signing
  OSStatus statusCertificado = 0;   ///< SecIdentityCopyCertificate
  OSStatus statusChave = 0;         ///< SecIdentityCopyPrivateKey
  /// What the trust engine assembles for this identity's certificate once evaluated
  /// (before that, a trust object holds the certificate alone); nullopt: the certificate
  /// alone. A nullopt element is a NULL at that position.
  std::optional<std::vector<std::optional<CertRoteiro>>> cadeia;
  OSStatus statusConfianca = 0;  ///< SecTrustCreateWithCertificates
  bool confiavel = false;        ///< false: SecTrustEvaluateWithError also hands out an error
};

/// What one keychain search gives.
struct BuscaRoteiro {
  OSStatus status = errSecItemNotFound;
  std::vector<IdentidadeRoteiro> identidades;  ///< used only with status 0
};

/// Drops every object, script and record (call in a test fixture's SetUp).
void reiniciar();

/// Script of the search without access group (the keychain pass).
void buscaChaveiro(BuscaRoteiro b);
/// Script of the search restricted to kSecAttrAccessGroupToken (the token pass).
void buscaToken(BuscaRoteiro b);
/// Outcomes of the next SecKeyCreateSignature calls, in order; Real once used up.
void assinaturas(std::vector<AssinaturaRoteiro> proximas);
/// CFDataCreate gives NULL while set.
void falharCFDataCreate(bool sim);
/// CFDictionaryCreate gives NULL while set.
void falharCFDictionaryCreate(bool sim);
/// Whether CFStringGetCStringPtr may give a direct pointer (default true); even then it
/// gives NULL for text outside ASCII, as the platform does.
void ponteiroDireto(bool sim);
/// The search without access group also finds every identity of the token script (after
/// its own), as the default search scope of a Mac may do (default false).
void escopoPadraoComTokens(bool sim);
/// CFStringGetCString reports failure while set.
void falharGetCString(bool sim);

/// Makes objects for tests (each owned by the caller: one CFRelease).
CFStringRef criarTexto(std::string_view bytes);
CFErrorRef criarErro(std::string_view dominio, CFIndex codigo, std::optional<std::string> descricao);
SecIdentityRef criarIdentidade(IdentidadeRoteiro id);

/// Records.
using Entradas = std::map<CFTypeRef, CFTypeRef>;
/// The entries of every SecItemCopyMatching query, in call order.
const std::vector<Entradas>& consultas();
/// The entries of a live dictionary.
Entradas conteudo(CFDictionaryRef d);
/// One SecKeyCreateSignature call.
struct AssinaturaPedida {
  SecKeyAlgorithm algoritmo;
  Bytes dados;
};
const std::vector<AssinaturaPedida>& assinaturasPedidas();
/// Number of calls of the named API function so far.
int chamadas(std::string_view funcao);
/// Buffer size handed to the last CFStringGetCString.
CFIndex ultimoTamanhoBuffer();

/// Objects still alive (all kinds, or one kind: "CFData", "CFString", "CFArray",
/// "CFDictionary", "CFError", "SecIdentity", "SecCertificate", "SecKey", "SecPolicy",
/// "SecTrust").
std::size_t vivos();
std::size_t vivos(std::string_view tipo);
/// Releases of objects already dead.
int sobreLiberacoes();
/// CFRelease/CFRetain of NULL.
int liberacoesNulas();
/// Calls with a dead, unknown or wrong-kind object, a bad range or a foreign encoding.
int usosInvalidos();
/// Reference count of a live object (0 when dead or unknown).
long contagem(CFTypeRef objeto);
/// One line per fault counted above, for test failure messages.
std::string relatorio();

}  // namespace plataforma::roteiro
