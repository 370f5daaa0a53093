// Stand-in of the CF/Security C API: reference-counted objects, freed at their last
// release like the real ones. Their contents are overwritten first, so a pointer kept from
// CFDataGetBytePtr, CFStringGetCStringPtr or a borrowed Get call past its owner's end reads
// garbage, and AddressSanitizer names it. A dead object's address stays on record (until
// the allocator hands it out again) so that a late release or call with it is counted
// instead of touching freed memory; every misuse shows up in the counters of roteiro.h.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <deque>
#include <sstream>
#include <unordered_map>

#include "plataforma/apple/roteiro.h"

namespace plataforma {

// Each object carries one of these kinds. `como` checks it against the kind a call expects, and
// `mortos` keeps it after the object is freed, so a complaint about a late use can name what used
// to live at that address.
enum class Tipo { Boolean, Data, String, Array, Dictionary, Error, Identity, Certificate, Key, Policy, Trust };

// These names appear in complaint messages and in `relatorio`, and `vivos(tipo)` matches against
// them. For example, `vivos("SecKey")` counts the live objects tagged `Tipo::Key`.
const char* nomeTipo(Tipo t) {
  switch (t) {
    case Tipo::Boolean: return "CFBoolean";
    case Tipo::Data: return "CFData";
    case Tipo::String: return "CFString";
    case Tipo::Array: return "CFArray";
    case Tipo::Dictionary: return "CFDictionary";
    case Tipo::Error: return "CFError";
    case Tipo::Identity: return "SecIdentity";
    case Tipo::Certificate: return "SecCertificate";
    case Tipo::Key: return "SecKey";
    case Tipo::Policy: return "SecPolicy";
    case Tipo::Trust: return "SecTrust";
  }
  return "?";
}

// This is the base of every object handed across the C boundary, and the object's own address is
// the reference the caller holds. `refs` starts at 1 because each create, copy or search call
// gives its caller one owned reference.
struct Objeto {
  explicit Objeto(Tipo t, bool constante = false) : tipo(t), constante(constante) {}
  virtual ~Objeto() = default;
  /// Releases what this object holds, when its count reaches zero.
  virtual void aoMorrer() {}
  /// Overwrites the bytes a caller may still point at, before the memory is freed.
  virtual void envenenar() {}
  Tipo tipo;
  // Retain and release ignore constant objects, so framework constants survive any number of
  // releases, and `contagem` reports 0 for them.
  bool constante;
  long refs = 1;
};

}  // namespace plataforma

using plataforma::Objeto;
using plataforma::Tipo;
namespace rot = plataforma::roteiro;

/// What the bytes of a freed data or string object become.
constexpr int kVeneno = 0xDB;

// The one instance made here is `constVerdadeiro`, built as a constant.
struct kovCFBoolean : Objeto {
  explicit kovCFBoolean(bool v) : Objeto(Tipo::Boolean, true), valor(v) {}
  bool valor;
};
struct kovCFData : Objeto {
  kovCFData() : Objeto(Tipo::Data) {}
  void envenenar() override {
    // The emptiness check keeps `memset` away from the data pointer of an empty vector, which may
    // be null.
    if (!bytes.empty()) std::memset(bytes.data(), kVeneno, bytes.size());
  }
  rot::Bytes bytes;
};
struct kovCFString : Objeto {
  explicit kovCFString(std::string t, bool constante = false) : Objeto(Tipo::String, constante), texto(std::move(t)) {}
  void envenenar() override { std::memset(texto.data(), kVeneno, texto.size()); }
  std::string texto;
};
struct kovCFArray : Objeto {
  kovCFArray() : Objeto(Tipo::Array) {}
  void aoMorrer() override;
  std::vector<const void*> valores;
  // When set, `aoMorrer` releases each element once as the array dies. Arrays from `CFArrayCreate`
  // with NULL callbacks keep raw pointers, and the caller must keep their elements alive.
  bool retem = false;  // arrays the platform builds hold their elements
};
struct kovCFDictionary : Objeto {
  kovCFDictionary() : Objeto(Tipo::Dictionary) {}
  // Duplicate keys are found by address in `CFDictionaryCreate`. Neither keys nor values are
  // retained, so they must outlive every read of the dictionary.
  std::vector<std::pair<const void*, const void*>> entradas;  // not retained
};
struct kovCFError : Objeto {
  kovCFError() : Objeto(Tipo::Error) {}
  void aoMorrer() override;
  // `novoErro` always sets this, so `aoMorrer` releases it without a check. The description is
  // released only when present.
  kovCFString* dominio = nullptr;    // owned
  kovCFString* descricao = nullptr;  // owned, may be NULL
  CFIndex codigo = 0;
};
struct kovSecIdentity : Objeto {
  kovSecIdentity() : Objeto(Tipo::Identity) {}
  std::shared_ptr<const rot::IdentidadeRoteiro> roteiro;
};
struct kovSecCertificate : Objeto {
  kovSecCertificate() : Objeto(Tipo::Certificate) {}
  rot::CertRoteiro cert;
  // This carries the identity script into `SecTrustCreateWithCertificates`, which reads its trust
  // status, chain and trust flag. Chain links made by `copiaDeCertificado` have no owner.
  std::shared_ptr<const rot::IdentidadeRoteiro> dono;  // set when it came from an identity
};
struct kovSecKey : Objeto {
  kovSecKey() : Objeto(Tipo::Key) {}
  // The key is shared with the identity script, so copying a key out of an identity does not
  // duplicate the OpenSSL key. The key lives as long as any holder does.
  std::shared_ptr<EVP_PKEY> chave;
};
struct kovSecPolicy : Objeto {
  kovSecPolicy() : Objeto(Tipo::Policy) {}
};
struct kovSecTrust : Objeto {
  kovSecTrust() : Objeto(Tipo::Trust) {}
  void aoMorrer() override;
  // `aoMorrer` releases each owned entry. NULL entries come from empty links in the scripted
  // chain. `SecTrustGetCertificateAtIndex` hands entries out without retaining them.
  std::vector<kovSecCertificate*> certs;  // owned; NULL positions allowed
  /// The script of the leaf's identity; the chain it names replaces the leaf at evaluation.
  std::shared_ptr<const rot::IdentidadeRoteiro> dono;
  // The chain is replaced only at the first evaluation. Later evaluations only report trust again.
  bool avaliado = false;
};

namespace {

// A single process-wide record sits behind every call. `vivos` owns the live objects, `mortos`
// remembers freed addresses, and the remaining fields hold scripted behaviour and counters that
// `reiniciar` resets together.
struct Estado {
  std::unordered_map<const void*, std::unique_ptr<Objeto>> vivos;
  /// Addresses of freed objects, with their kind, until a new object takes the address.
  std::unordered_map<const void*, Tipo> mortos;
  rot::BuscaRoteiro chaveiro;
  rot::BuscaRoteiro token;
  // `SecKeyCreateSignature` consumes one entry of this queue per accepted request.
  std::deque<rot::AssinaturaRoteiro> proximas;
  bool falharData = false;
  bool falharDicionario = false;
  // When false, `CFStringGetCStringPtr` always returns NULL, which forces callers onto the copying
  // `CFStringGetCString` path.
  bool direto = true;
  bool escopoComTokens = false;
  bool falharCString = false;
  std::vector<rot::Entradas> consultas;
  std::vector<rot::AssinaturaPedida> pedidas;
  std::map<std::string, int, std::less<>> chamadas;
  // This stays -1 until the first `CFStringGetCString` call.
  CFIndex ultimoTamanho = -1;
  // `sobre` counts releases of dead objects and `nulas` counts NULL retains and releases. Neither
  // path goes through `queixa`, so neither raises `invalidos`, although both still add a message
  // to `queixas`.
  int sobre = 0;
  int nulas = 0;
  int invalidos = 0;
  std::vector<std::string> queixas;
};

// The function-local static is built on its first call.
Estado& estado() {
  static Estado e;
  return e;
}

// Every misuse other than a NULL retain or release, or a release of a dead object, comes through
// here. Each one adds one to `usosInvalidos` and one line to `relatorio`.
void queixa(std::string s) {
  auto& e = estado();
  ++e.invalidos;
  e.queixas.push_back(std::move(s));
}

// Only the entry points that call this are counted. Retain, release and most getters are not. The
// transparent `std::less<>` lets `chamadas` look names up by `string_view` without building a
// string.
void contar(const char* funcao) { ++estado().chamadas[funcao]; }

// Framework constants: immortal, never counted.
kovCFBoolean constVerdadeiro{true};
// Framework constants are compared by address, never by text. `SecItemCopyMatching` and
// `assinarDeVerdade` test for these exact pointers.
kovCFString cClass{"class", true};
kovCFString cClassIdentity{"idnt", true};
kovCFString cReturnRef{"r_Ref", true};
kovCFString cMatchLimit{"m_Limit", true};
kovCFString cMatchLimitAll{"m_LimitAll", true};
kovCFString cAccessGroup{"agrp", true};
kovCFString cAccessGroupToken{"com.apple.token", true};
kovCFString aRsa1{"algid:sign:RSA:digest-PKCS1v15:SHA1", true};
kovCFString aRsa256{"algid:sign:RSA:digest-PKCS1v15:SHA256", true};
kovCFString aRsa384{"algid:sign:RSA:digest-PKCS1v15:SHA384", true};
kovCFString aRsa512{"algid:sign:RSA:digest-PKCS1v15:SHA512", true};
kovCFString aEc1{"algid:sign:ECDSA:digest-X962:SHA1", true};
kovCFString aEc256{"algid:sign:ECDSA:digest-X962:SHA256", true};
kovCFString aEc384{"algid:sign:ECDSA:digest-X962:SHA384", true};
kovCFString aEc512{"algid:sign:ECDSA:digest-X962:SHA512", true};

// Constants are not in `vivos`, so `achar` checks this fixed list first with a linear search.
Objeto* constanteEm(const void* p) {
  static const Objeto* const lista[] = {&constVerdadeiro, &cClass, &cClassIdentity, &cReturnRef, &cMatchLimit,
                                        &cMatchLimitAll, &cAccessGroup, &cAccessGroupToken, &aRsa1, &aRsa256,
                                        &aRsa384, &aRsa512, &aEc1, &aEc256, &aEc384, &aEc512};
  for (const Objeto* o : lista) {
    if (o == p) return const_cast<Objeto*>(o);
  }
  return nullptr;
}

template <class T>
T* registrar(std::unique_ptr<T> o) {
  T* p = o.get();
  // The allocator may reuse a freed address. Erasing it from `mortos` keeps a new object at that
  // address from being reported as dead.
  estado().mortos.erase(p);
  estado().vivos[p] = std::move(o);
  return p;
}

template <class T>
T* novo() {
  return registrar(std::make_unique<T>());
}

kovCFString* novoTexto(std::string t) { return registrar(std::make_unique<kovCFString>(std::move(t))); }

/// The live object behind `p` (a constant or a counted one), or nullptr.
Objeto* achar(const void* p) {
  if (auto* c = constanteEm(p)) return c;
  auto& m = estado().vivos;
  auto it = m.find(p);
  return it == m.end() ? nullptr : it->second.get();
}

/// The kind of the freed object that was at `p`, or nullptr.
const Tipo* morto(const void* p) {
  auto& m = estado().mortos;
  auto it = m.find(p);
  return it == m.end() ? nullptr : &it->second;
}

/// The live object of kind `t` behind `p`, or nullptr (counted as a misuse).
template <class T>
T* como(const void* p, Tipo t, const char* funcao) {
  // A NULL, dead, unknown or wrongly kinded argument adds one complaint and yields nullptr, and
  // callers then fall back to 0, NULL or `errSecParam`. For example, `CFDataGetLength` on a freed
  // data object records "CFDataGetLength: dead CFData" and returns 0.
  if (!p) {
    queixa(std::string(funcao) + ": NULL argument");
    return nullptr;
  }
  Objeto* o = achar(p);
  if (!o) {
    if (const Tipo* t = morto(p)) {
      queixa(std::string(funcao) + ": dead " + plataforma::nomeTipo(*t));
    } else {
      queixa(std::string(funcao) + ": unknown object");
    }
    return nullptr;
  }
  if (o->tipo != t) {
    queixa(std::string(funcao) + ": " + plataforma::nomeTipo(o->tipo) + " where " + plataforma::nomeTipo(t) +
           " was expected");
    return nullptr;
  }
  return static_cast<T*>(o);
}

// Releasing a NULL argument, a dead object or an unknown object touches no memory. When the count
// reaches zero, `aoMorrer` first releases the children, then `envenenar` overwrites the bytes,
// then the object is freed. For example, releasing an error that has a description also releases
// its two strings, which leaves three addresses in `mortos` if nothing else retained those
// strings.
void liberar(const void* p) {
  auto& e = estado();
  if (!p) {
    ++e.nulas;
    e.queixas.push_back("CFRelease(NULL)");
    return;
  }
  Objeto* o = achar(p);
  if (!o) {
    if (const Tipo* t = morto(p)) {
      ++e.sobre;
      e.queixas.push_back(std::string("CFRelease of a dead ") + plataforma::nomeTipo(*t));
    } else {
      queixa("CFRelease: unknown object");
    }
    return;
  }
  if (o->constante) return;
  if (--o->refs == 0) {
    o->aoMorrer();
    o->envenenar();
    // The kind is read before `erase`, because `erase` destroys the object `o` points to.
    const Tipo tipo = o->tipo;
    e.vivos.erase(p);  // frees it
    e.mortos[p] = tipo;
  }
}

// The error owns one reference to its domain string and one to its description string, and
// `kovCFError::aoMorrer` releases both.
kovCFError* novoErro(std::string_view dominio, CFIndex codigo, std::optional<std::string> descricao) {
  auto* e = novo<kovCFError>();
  e->dominio = novoTexto(std::string(dominio));
  e->codigo = codigo;
  if (descricao) e->descricao = novoTexto(std::move(*descricao));
  return e;
}

// The script is moved into a `shared_ptr`, so certificates and trusts made from this identity keep
// it after the identity itself is released.
kovSecIdentity* novaIdentidade(rot::IdentidadeRoteiro r) {
  auto* i = novo<kovSecIdentity>();
  i->roteiro = std::make_shared<const rot::IdentidadeRoteiro>(std::move(r));
  return i;
}

// The copy has no owner, so a trust made from it never reads a chain or a trust status.
kovSecCertificate* copiaDeCertificado(const rot::CertRoteiro& r) {
  auto* n = novo<kovSecCertificate>();
  n->cert = r;
  return n;
}

kovCFData* novosDados(const std::uint8_t* p, std::size_t n) {
  auto* d = novo<kovCFData>();
  // With `n` at 0 the bytes stay empty and `p` is never read, so a NULL `p` is accepted.
  if (n) d->bytes.assign(p, p + n);
  return d;
}

// Count of UTF-16 units of a UTF-8 text (4-byte sequences take two).
CFIndex unidadesUtf16(const std::string& s) {
  CFIndex n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

// Every string call accepts only UTF-8. Any other encoding number is recorded as a misuse and the
// call fails.
bool utf8(CFStringEncoding enc, const char* funcao) {
  if (enc == kCFStringEncodingUTF8) return true;
  queixa(std::string(funcao) + ": encoding other than UTF-8");
  return false;
}

}  // namespace

void kovCFArray::aoMorrer() {
  // An array that does not retain its elements does not own them, so it releases nothing.
  if (!retem) return;
  for (const void* v : valores) liberar(v);
}
void kovCFError::aoMorrer() {
  liberar(dominio);
  if (descricao) liberar(descricao);
}
void kovSecTrust::aoMorrer() {
  // NULL links are skipped, because `liberar(NULL)` would count as a NULL release.
  for (auto* c : certs) {
    if (c) liberar(c);
  }
}

extern "C" {

// Every create call ignores its allocator argument, so a null default allocator works.
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFBooleanRef kCFBooleanTrue = &constVerdadeiro;

const CFStringRef kSecClass = &cClass;
const CFStringRef kSecClassIdentity = &cClassIdentity;
const CFStringRef kSecReturnRef = &cReturnRef;
const CFStringRef kSecMatchLimit = &cMatchLimit;
const CFStringRef kSecMatchLimitAll = &cMatchLimitAll;
const CFStringRef kSecAttrAccessGroup = &cAccessGroup;
const CFStringRef kSecAttrAccessGroupToken = &cAccessGroupToken;

const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1 = &aRsa1;
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256 = &aRsa256;
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384 = &aRsa384;
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512 = &aRsa512;
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA1 = &aEc1;
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA256 = &aEc256;
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA384 = &aEc384;
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA512 = &aEc512;

// The argument is returned on every path. A NULL argument counts toward `nulas`, as in `liberar`,
// while a dead or unknown object is a misuse.
CFTypeRef CFRetain(CFTypeRef cf) {
  auto& e = estado();
  if (!cf) {
    ++e.nulas;
    e.queixas.push_back("CFRetain(NULL)");
    return cf;
  }
  Objeto* o = achar(cf);
  if (!o) {
    if (const Tipo* t = morto(cf)) {
      queixa(std::string("CFRetain of a dead ") + plataforma::nomeTipo(*t));
    } else {
      queixa("CFRetain: unknown object");
    }
    return cf;
  }
  if (o->constante) return cf;
  ++o->refs;
  return cf;
}

void CFRelease(CFTypeRef cf) { liberar(cf); }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  contar("CFDataCreate");
  // A forced failure returns NULL before validation, so it adds no complaint. A zero length with
  // NULL bytes is valid and gives an empty data object.
  if (estado().falharData) return nullptr;
  if (length < 0 || (length > 0 && !bytes)) {
    queixa("CFDataCreate: bad bytes/length");
    return nullptr;
  }
  return novosDados(bytes, static_cast<std::size_t>(length));
}

CFIndex CFDataGetLength(CFDataRef data) {
  auto* d = como<kovCFData>(data, Tipo::Data, "CFDataGetLength");
  return d ? static_cast<CFIndex>(d->bytes.size()) : 0;
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
  auto* d = como<kovCFData>(data, Tipo::Data, "CFDataGetBytePtr");
  // An empty data object has no bytes to point at.
  return (d && !d->bytes.empty()) ? d->bytes.data() : nullptr;
}

// The returned pointer is the string's own buffer. It is overwritten when the string dies, so it
// is valid only while the caller keeps the string alive.
const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding) {
  contar("CFStringGetCStringPtr");
  auto* t = como<kovCFString>(s, Tipo::String, "CFStringGetCStringPtr");
  if (!t || !utf8(encoding, "CFStringGetCStringPtr") || !estado().direto) return nullptr;
  // The platform hands out its inner buffer only when the text is stored as bytes of the
  // asked encoding; text outside ASCII is kept otherwise, so callers must copy it out.
  for (unsigned char c : t->texto) {
    if (c >= 0x80) return nullptr;
  }
  return t->texto.c_str();
}

CFIndex CFStringGetLength(CFStringRef s) {
  auto* t = como<kovCFString>(s, Tipo::String, "CFStringGetLength");
  return t ? unidadesUtf16(t->texto) : 0;
}

// This allows three bytes per UTF-16 unit, so a surrogate pair allows six bytes for its four. For
// example, a length of 4 gives 12. The terminator is not included.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (!utf8(encoding, "CFStringGetMaximumSizeForEncoding")) return 0;
  return length * 3;
}

// `ultimoTamanho` records the buffer size before any checks, even for calls that then fail.
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  contar("CFStringGetCString");
  estado().ultimoTamanho = bufferSize;
  auto* t = como<kovCFString>(s, Tipo::String, "CFStringGetCString");
  if (!t || !utf8(encoding, "CFStringGetCString")) return false;
  if (!buffer) {
    queixa("CFStringGetCString: NULL buffer");
    return false;
  }
  if (estado().falharCString) return false;
  // The whole text and its terminator must fit, otherwise the buffer is left untouched. For
  // example, "abc" needs 4 bytes, so a `bufferSize` of 3 returns false.
  if (static_cast<CFIndex>(t->texto.size()) + 1 > bufferSize) return false;
  std::memcpy(buffer, t->texto.data(), t->texto.size());
  buffer[t->texto.size()] = '\0';
  return true;
}

// A NULL input returns NULL without a complaint, while a wrong encoding is recorded. The new
// string has one reference, owned by the caller.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (!cStr || !utf8(encoding, "CFStringCreateWithCString")) return nullptr;
  return novoTexto(cStr);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  auto* a = como<kovCFArray>(array, Tipo::Array, "CFArrayGetCount");
  return a ? static_cast<CFIndex>(a->valores.size()) : 0;
}

void CFArrayGetValues(CFArrayRef array, CFRange range, const void** values) {
  auto* a = como<kovCFArray>(array, Tipo::Array, "CFArrayGetValues");
  if (!a) return;
  // The range must lie wholly inside the array, and a non-empty range needs a destination.
  // Otherwise nothing is copied.
  if (range.location < 0 || range.length < 0 ||
      range.location + range.length > static_cast<CFIndex>(a->valores.size()) || (range.length && !values)) {
    queixa("CFArrayGetValues: range outside the array");
    return;
  }
  for (CFIndex i = 0; i < range.length; ++i) values[i] = a->valores[range.location + i];
}

// Only whether `callBacks` is non-NULL matters, and its contents are never read. A non-NULL table
// makes the array retain every element now and release them at its end. Bad counts return NULL
// without a complaint.
CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
  if (numValues < 0 || (numValues > 0 && !values)) return nullptr;
  auto* a = novo<kovCFArray>();
  a->valores.assign(values, values + numValues);
  a->retem = callBacks != nullptr;
  if (a->retem) {
    for (const void* v : a->valores) CFRetain(v);
  }
  return a;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  contar("CFDictionaryCreate");
  // Callbacks are recorded as a misuse, but the dictionary is still built without them.
  if (keyCallBacks || valueCallBacks) queixa("CFDictionaryCreate: callbacks are not supported by the stand-in");
  if (estado().falharDicionario) return nullptr;
  if (numValues < 0 || (numValues > 0 && (!keys || !values))) {
    queixa("CFDictionaryCreate: bad arrays");
    return nullptr;
  }
  auto* d = novo<kovCFDictionary>();
  // Keys are matched by address, and a repeated key overwrites the value where the key first
  // appeared. For example, keys {A, B, A} with values {1, 2, 3} give the entries (A, 3) and (B,
  // 2).
  for (CFIndex i = 0; i < numValues; ++i) {
    bool repetida = false;
    for (auto& [k, v] : d->entradas) {
      if (k == keys[i]) {  // identity comparison, last one wins
        v = values[i];
        repetida = true;
      }
    }
    if (!repetida) d->entradas.emplace_back(keys[i], values[i]);
  }
  return d;
}

CFIndex CFErrorGetCode(CFErrorRef err) {
  auto* e = como<kovCFError>(err, Tipo::Error, "CFErrorGetCode");
  return e ? e->codigo : 0;
}

CFStringRef CFErrorGetDomain(CFErrorRef err) {
  auto* e = como<kovCFError>(err, Tipo::Error, "CFErrorGetDomain");
  return e ? e->dominio : nullptr;
}

// The caller owns the result in both cases. An existing description is retained before it is
// returned, so releasing the result leaves the error's own reference intact. A composed
// description is a new string.
CFStringRef CFErrorCopyDescription(CFErrorRef err) {
  contar("CFErrorCopyDescription");
  auto* e = como<kovCFError>(err, Tipo::Error, "CFErrorCopyDescription");
  if (!e) return nullptr;
  if (!e->descricao) {
    // Never NULL: without a description of its own, the platform composes one from domain
    // and code, in the user's language.
    return novoTexto("A operação não pôde ser concluída. (" + e->dominio->texto + " erro " +
                     std::to_string(e->codigo) + ".)");
  }
  CFRetain(e->descricao);
  return e->descricao;
}

// The result is cleared first. The query must ask, by constant address, for all identity
// references. An absent access group selects the keychain script, and the token group selects the
// token script. The array owns one new identity per match, made fresh on every call.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
  contar("SecItemCopyMatching");
  auto& e = estado();
  if (result) *result = nullptr;
  auto* q = como<kovCFDictionary>(query, Tipo::Dictionary, "SecItemCopyMatching");
  if (!q) return errSecParam;
  // The entries are recorded in `consultas` before validation, so rejected queries can also be
  // inspected.
  rot::Entradas entradas(q->entradas.begin(), q->entradas.end());
  e.consultas.push_back(entradas);
  auto valor = [&](CFTypeRef k) -> CFTypeRef {
    auto it = entradas.find(k);
    return it == entradas.end() ? nullptr : it->second;
  };
  if (valor(kSecClass) != kSecClassIdentity || valor(kSecReturnRef) != kCFBooleanTrue ||
      valor(kSecMatchLimit) != kSecMatchLimitAll || !result) {
    queixa("SecItemCopyMatching: query is not a search for all identity references");
    return errSecParam;
  }
  CFTypeRef grupo = valor(kSecAttrAccessGroup);
  if (grupo && grupo != kSecAttrAccessGroupToken) {
    queixa("SecItemCopyMatching: unexpected access group");
    return errSecParam;
  }
  const rot::BuscaRoteiro& b = grupo ? e.token : e.chaveiro;
  std::vector<const rot::IdentidadeRoteiro*> achadas;
  if (b.status == errSecSuccess) {
    for (const auto& r : b.identidades) achadas.push_back(&r);
  }
  // The default scope may take in what the token search finds.
  if (!grupo && e.escopoComTokens && e.token.status == errSecSuccess) {
    for (const auto& r : e.token.identidades) achadas.push_back(&r);
  }
  // A failed scope still succeeds when merged tokens found something. For example, a keychain
  // status of `errSecNoDefaultKeychain`, with tokens merged and two token identities, returns
  // `errSecSuccess` and an array of two.
  if (b.status != errSecSuccess && achadas.empty()) return b.status;
  auto* a = novo<kovCFArray>();
  a->retem = true;
  for (const auto* r : achadas) a->valores.push_back(novaIdentidade(*r));  // the array holds the one reference
  *result = a;
  return errSecSuccess;
}

// The call does nothing except count itself.
OSStatus SecItemDelete(CFDictionaryRef) {
  contar("SecItemDelete");
  return errSecUnimplemented;
}

// `*items` is cleared so that the caller never releases a stale value.
OSStatus SecPKCS12Import(CFDataRef, CFDictionaryRef, CFArrayRef* items) {
  contar("SecPKCS12Import");
  if (items) *items = nullptr;
  return errSecUnimplemented;
}

OSStatus SecIdentityCopyCertificate(SecIdentityRef identity, SecCertificateRef* certificate) {
  contar("SecIdentityCopyCertificate");
  auto* i = como<kovSecIdentity>(identity, Tipo::Identity, "SecIdentityCopyCertificate");
  if (!i || !certificate) return errSecParam;
  // A scripted failure status is returned with `*certificate` left unwritten.
  if (i->roteiro->statusCertificado != errSecSuccess) return i->roteiro->statusCertificado;
  auto* c = novo<kovSecCertificate>();
  c->cert = i->roteiro->cert;
  // The owner link lets a trust built from this certificate use the identity's chain and trust
  // status.
  c->dono = i->roteiro;
  *certificate = c;
  return errSecSuccess;
}

OSStatus SecIdentityCopyPrivateKey(SecIdentityRef identity, SecKeyRef* privateKey) {
  contar("SecIdentityCopyPrivateKey");
  auto* i = como<kovSecIdentity>(identity, Tipo::Identity, "SecIdentityCopyPrivateKey");
  if (!i || !privateKey) return errSecParam;
  if (i->roteiro->statusChave != errSecSuccess) return i->roteiro->statusChave;
  auto* k = novo<kovSecKey>();
  // The key shares the script's `EVP_PKEY` rather than copying it.
  k->chave = i->roteiro->chave;
  *privateKey = k;
  return errSecSuccess;
}

CFDataRef SecCertificateCopyData(SecCertificateRef certificate) {
  contar("SecCertificateCopyData");
  auto* c = como<kovSecCertificate>(certificate, Tipo::Certificate, "SecCertificateCopyData");
  // A scripted export failure yields NULL. Otherwise the caller owns a fresh copy of the DER
  // bytes.
  if (!c || c->cert.exportaFalha) return nullptr;
  return novosDados(c->cert.der.data(), c->cert.der.size());
}

SecPolicyRef SecPolicyCreateBasicX509(void) {
  contar("SecPolicyCreateBasicX509");
  return novo<kovSecPolicy>();
}

OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust) {
  contar("SecTrustCreateWithCertificates");
  if (trust) *trust = nullptr;
  auto* c = como<kovSecCertificate>(certificates, Tipo::Certificate, "SecTrustCreateWithCertificates");
  auto* p = como<kovSecPolicy>(policies, Tipo::Policy, "SecTrustCreateWithCertificates");
  // Both arguments must each be a single certificate and a single policy. An array in either
  // position fails the kind check and returns `errSecParam`.
  if (!c || !p || !trust) return errSecParam;
  // The owner's scripted trust status is returned before any trust object is made.
  if (c->dono && c->dono->statusConfianca != errSecSuccess) return c->dono->statusConfianca;
  auto* t = novo<kovSecTrust>();
  // Until it is evaluated a trust object knows only the certificate it was made with.
  t->certs.push_back(copiaDeCertificado(c->cert));
  t->dono = c->dono;
  *trust = t;
  return errSecSuccess;
}

bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error) {
  contar("SecTrustEvaluateWithError");
  if (error) *error = nullptr;
  auto* t = como<kovSecTrust>(trust, Tipo::Trust, "SecTrustEvaluateWithError");
  if (!t) return false;
  // Only the first evaluation swaps the leaf for a copy of each link of the scripted chain, with
  // empty links kept as NULL.
  if (!t->avaliado) {
    t->avaliado = true;
    if (t->dono && t->dono->cadeia) {
      // The trust's own leaf copy is released before the list is cleared, and then the copied
      // links replace it.
      t->aoMorrer();
      t->certs.clear();
      for (const auto& elo : *t->dono->cadeia) t->certs.push_back(elo ? copiaDeCertificado(*elo) : nullptr);
    }
  }
  if (t->dono && t->dono->confiavel) return true;
  // Each failed evaluation creates a new error owned by the caller, including repeat evaluations
  // of the same trust.
  if (error) *error = novoErro("NSOSStatusErrorDomain", -67843, std::string("Certificado não confiável"));
  return false;
}

// The count is 1 before evaluation. After evaluation it is the scripted chain's length, NULL
// positions included.
CFIndex SecTrustGetCertificateCount(SecTrustRef trust) {
  contar("SecTrustGetCertificateCount");
  auto* t = como<kovSecTrust>(trust, Tipo::Trust, "SecTrustGetCertificateCount");
  return t ? static_cast<CFIndex>(t->certs.size()) : 0;
}

SecCertificateRef SecTrustGetCertificateAtIndex(SecTrustRef trust, CFIndex ix) {
  contar("SecTrustGetCertificateAtIndex");
  auto* t = como<kovSecTrust>(trust, Tipo::Trust, "SecTrustGetCertificateAtIndex");
  if (!t) return nullptr;
  if (ix < 0 || ix >= static_cast<CFIndex>(t->certs.size())) {
    queixa("SecTrustGetCertificateAtIndex: index outside the chain");
    return nullptr;
  }
  // The certificate is borrowed and not retained. It lives until the trust is released or first
  // evaluated, and is then overwritten and freed.
  return t->certs[static_cast<std::size_t>(ix)];
}

}  // extern "C"

namespace {

// RSA PKCS#1 v1.5 over a digest with the DigestInfo of `md`, or ECDSA (X9.62 DER).
std::optional<rot::Bytes> assinarDeVerdade(EVP_PKEY* chave, CFStringRef algoritmo, const rot::Bytes& digest) {
  struct Alg {
    CFStringRef a;
    int tipo;
    const EVP_MD* (*md)();
  };
  // Each algorithm constant maps, by address, to the key kind it needs and to its hash. Any other
  // algorithm finds no match.
  const Alg tabela[] = {
      {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, EVP_PKEY_RSA, EVP_sha1},
      {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, EVP_PKEY_RSA, EVP_sha256},
      {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384, EVP_PKEY_RSA, EVP_sha384},
      {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512, EVP_PKEY_RSA, EVP_sha512},
      {kSecKeyAlgorithmECDSASignatureDigestX962SHA1, EVP_PKEY_EC, EVP_sha1},
      {kSecKeyAlgorithmECDSASignatureDigestX962SHA256, EVP_PKEY_EC, EVP_sha256},
      {kSecKeyAlgorithmECDSASignatureDigestX962SHA384, EVP_PKEY_EC, EVP_sha384},
      {kSecKeyAlgorithmECDSASignatureDigestX962SHA512, EVP_PKEY_EC, EVP_sha512},
  };
  const Alg* alg = nullptr;
  for (const auto& t : tabela) {
    if (t.a == algoritmo) alg = &t;
  }
  // An unknown algorithm, a missing key, or a key of the wrong kind (an EC key with an RSA
  // algorithm, say) fails the signature.
  if (!alg || !chave || EVP_PKEY_get_base_id(chave) != alg->tipo) return std::nullopt;
  const EVP_MD* md = alg->md();
  // The digest length must equal the hash size. For example, a 20-byte digest with the SHA-256
  // algorithm is rejected, because that algorithm needs 32 bytes.
  if (static_cast<int>(digest.size()) != EVP_MD_get_size(md)) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(chave, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return std::nullopt;
  // Padding applies to RSA keys only. EC contexts skip this step.
  if (alg->tipo == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return std::nullopt;
  // Setting the signature digest makes OpenSSL take the input as an already computed digest, and
  // for RSA wrap it in a DigestInfo.
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) return std::nullopt;
  std::size_t n = 0;
  // The first call returns only the maximum size. The second call writes the signature and may
  // shrink `n`, since ECDSA DER signatures vary in length, hence the `resize`.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) <= 0) return std::nullopt;
  rot::Bytes sig(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) <= 0) return std::nullopt;
  sig.resize(n);
  return sig;
}

}  // namespace

// Requests with bad parameters are neither recorded nor allowed to consume a script. Accepted
// requests are stored in `pedidas` with a copy of the input bytes. The scripted mode then chooses
// the outcome: `Nada` gives NULL with no error, `Erro` gives the scripted error, `Real` gives a
// real signature, and `Ambos` gives both a signature and an error.
extern "C" CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef dataToSign,
                                           CFErrorRef* error) {
  contar("SecKeyCreateSignature");
  auto& e = estado();
  if (error) *error = nullptr;
  auto* k = como<kovSecKey>(key, Tipo::Key, "SecKeyCreateSignature");
  auto* d = como<kovCFData>(dataToSign, Tipo::Data, "SecKeyCreateSignature");
  auto* a = como<kovCFString>(algorithm, Tipo::String, "SecKeyCreateSignature");
  auto falhaParametro = [&]() -> CFDataRef {
    if (error) *error = novoErro("NSOSStatusErrorDomain", errSecParam, std::string("bad signing parameters"));
    return nullptr;
  };
  if (!k || !d || !a) return falhaParametro();
  e.pedidas.push_back({algorithm, d->bytes});
  rot::AssinaturaRoteiro r;
  // With the queue empty, a default-constructed script is used.
  if (!e.proximas.empty()) {
    r = e.proximas.front();
    e.proximas.pop_front();
  }
  using M = rot::AssinaturaRoteiro::Modo;
  switch (r.modo) {
    case M::Nada:
      return nullptr;
    case M::Erro:
      if (error) *error = novoErro(r.dominio, r.codigo, r.descricao);
      return nullptr;
    case M::Real:
    case M::Ambos: {
      auto sig = assinarDeVerdade(k->chave.get(), algorithm, d->bytes);
      // A real signing failure is reported as an `errSecParam` error, even for `Ambos`.
      if (!sig) return falhaParametro();
      // With `Ambos` the caller receives a signature and an error at once and owns both.
      if (r.modo == M::Ambos && error) *error = novoErro(r.dominio, r.codigo, r.descricao);
      return novosDados(sig->data(), sig->size());
    }
  }
  return nullptr;
}

namespace plataforma::roteiro {

// Replacing the state frees every live object without running `aoMorrer` and forgets all dead
// addresses. References kept from before therefore count as unknown objects afterwards. Scripts,
// recorded queries and counters are cleared along with them.
void reiniciar() {
  Estado& e = estado();
  e = Estado{};
}

void buscaChaveiro(BuscaRoteiro b) { estado().chaveiro = std::move(b); }
void buscaToken(BuscaRoteiro b) { estado().token = std::move(b); }
// This replaces the queue and does not append to it.
void assinaturas(std::vector<AssinaturaRoteiro> proximas) {
  estado().proximas.assign(proximas.begin(), proximas.end());
}
void falharCFDataCreate(bool sim) { estado().falharData = sim; }
void falharCFDictionaryCreate(bool sim) { estado().falharDicionario = sim; }
void ponteiroDireto(bool sim) { estado().direto = sim; }
void escopoPadraoComTokens(bool sim) { estado().escopoComTokens = sim; }
void falharGetCString(bool sim) { estado().falharCString = sim; }

// The caller owns one reference to the string, and it counts in `vivos` like any other object.
CFStringRef criarTexto(std::string_view bytes) { return novoTexto(std::string(bytes)); }
CFErrorRef criarErro(std::string_view dominio, CFIndex codigo, std::optional<std::string> descricao) {
  return novoErro(dominio, codigo, std::move(descricao));
}
SecIdentityRef criarIdentidade(IdentidadeRoteiro id) { return novaIdentidade(std::move(id)); }

const std::vector<Entradas>& consultas() { return estado().consultas; }

// The dictionary is read without being consumed. A bad argument counts as a misuse and yields no
// entries.
Entradas conteudo(CFDictionaryRef d) {
  auto* o = como<kovCFDictionary>(d, Tipo::Dictionary, "conteudo");
  if (!o) return {};
  return Entradas(o->entradas.begin(), o->entradas.end());
}

const std::vector<AssinaturaPedida>& assinaturasPedidas() { return estado().pedidas; }

// This returns 0 for names never counted, including functions that never call `contar`, such as
// `CFRelease`.
int chamadas(std::string_view funcao) {
  auto& m = estado().chamadas;
  auto it = m.find(funcao);
  return it == m.end() ? 0 : it->second;
}

CFIndex ultimoTamanhoBuffer() { return estado().ultimoTamanho; }

std::size_t vivos() { return estado().vivos.size(); }

std::size_t vivos(std::string_view tipo) {
  std::size_t n = 0;
  // `tipo` must be one of the `nomeTipo` names, such as "CFData".
  for (const auto& [p, o] : estado().vivos) n += tipo == nomeTipo(o->tipo) ? 1 : 0;
  return n;
}

int sobreLiberacoes() { return estado().sobre; }
int liberacoesNulas() { return estado().nulas; }
int usosInvalidos() { return estado().invalidos; }

// Because this uses `achar` directly, NULL, dead and unknown objects give 0 without adding a
// complaint.
long contagem(CFTypeRef objeto) {
  Objeto* o = achar(objeto);
  return (o && !o->constante) ? o->refs : 0;
}

// The report lists each live object with its count, then every complaint in order, including NULL
// and dead releases that `usosInvalidos` does not count.
std::string relatorio() {
  std::ostringstream s;
  for (const auto& [p, o] : estado().vivos) s << "alive: " << nomeTipo(o->tipo) << " (count " << o->refs << ")\n";
  for (const auto& q : estado().queixas) s << q << "\n";
  return s.str();
}

}  // namespace plataforma::roteiro
