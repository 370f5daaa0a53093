// The PKCS#11 store against a module whose every answer comes from the fuzz input: return
// codes, slot and object counts, attribute and signature lengths (honest, lying, or
// absurd: just below CK_UNAVAILABLE_INFORMATION, past 4 GiB), token labels and serials
// (any 32 / 16 bytes), certificate bytes (one of a few real certificates, or raw bytes)
// and CKA_IDs (few distinct values, so keys pair with certificates).
//
// The module is loaded the way the product loads a vendor library, by path through
// p11-kit (modulo_ponte.c answers with the function list below), and is driven through
// the real road: listing with chains and provider names, the listing's JSON, signing
// batches with the PIN asked, and the diagnostics survey.
//
// Nothing may crash or allocate what a module merely claims, and the store must keep its
// side of the protocol whatever the module says: every session it opened is closed,
// every search it started is finished, and a successful C_Initialize is matched by
// C_Finalize.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <p11-kit/pkcs11.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "certstore/pkcs11/pkcs11_store.h"
#include "comum/json.h"
#include "dialogo/dialogo.h"
#include "loja/loja_mac.h"
#include "servico/listagem.h"
#include "loja/pedido_pin.h"

namespace {

using namespace kov;

void exigir(bool condicao) {
  if (!condicao) std::abort();
}

// ---------------------------------------------------------------- the input as a script

// Every answer of the module reads the next bytes; when the input runs out every read
// gives 0, which the readers below take for the plain, honest answer, so a short input
// still reaches far.
class Roteiro {
 public:
  void carregar(const std::uint8_t* d, std::size_t n) {
    std::lock_guard<std::mutex> l(m_);
    p_ = d;
    n_ = n;
  }
  std::uint8_t byte() {
    std::lock_guard<std::mutex> l(m_);
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  Bytes bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = byte();
    return b;
  }
  // A fixed-size PKCS#11 text field: usually one of a few plain names, sometimes raw
  // bytes (controls, invalid UTF-8, NULs, no padding at all).
  void campo(unsigned char* destino, std::size_t n, const char* base) {
    const std::uint8_t m = byte();
    if (m < 0x80) {
      std::string t = std::string(base) + static_cast<char>('A' + m % 4);
      std::memset(destino, ' ', n);
      std::memcpy(destino, t.data(), std::min(n, t.size()));
    } else {
      for (std::size_t i = 0; i < n; ++i) destino[i] = byte();
    }
  }

  CK_RV rv() {
    static constexpr CK_RV kCodigos[] = {
        CKR_BUFFER_TOO_SMALL, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_SENSITIVE, CKR_DEVICE_REMOVED,
        CKR_TOKEN_NOT_PRESENT, CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_FUNCTION_CANCELED,
        CKR_USER_ALREADY_LOGGED_IN, CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_SESSION_HANDLE_INVALID,
        CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED,
        CKR_ARGUMENTS_BAD, CKR_HOST_MEMORY, CKR_DEVICE_ERROR, CKR_SLOT_ID_INVALID, CKR_USER_NOT_LOGGED_IN,
        CKR_DATA_LEN_RANGE, CKR_FUNCTION_NOT_SUPPORTED, CKR_OPERATION_ACTIVE, CKR_OPERATION_NOT_INITIALIZED,
        CKR_PIN_LEN_RANGE, CKR_PIN_EXPIRED, CKR_SIGNATURE_LEN_RANGE, CKR_KEY_FUNCTION_NOT_PERMITTED,
        CKR_USER_PIN_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED, 0xCE534351UL};
    const std::uint8_t b = byte();
    if (b < 0xE0) return CKR_OK;
    const std::size_t i = b - 0xE0u;
    if (i < std::size(kCodigos)) return kCodigos[i];
    return CKR_VENDOR_DEFINED | u64();
  }

  // A length as the module reports it, given the true one.
  CK_ULONG tamanho(CK_ULONG verdadeiro) {
    const std::uint8_t b = byte();
    if (b < 0xC0) return verdadeiro;
    if (b < 0xE0) return b - 0xC0u;
    switch (b) {
      case 0xE0: return CK_UNAVAILABLE_INFORMATION;
      case 0xE1: return CK_UNAVAILABLE_INFORMATION - 1;
      case 0xE2: return CK_UNAVAILABLE_INFORMATION - 2;
      case 0xE3: return verdadeiro + 1;
      case 0xE4: return verdadeiro > 0 ? verdadeiro - 1 : 0;
      case 0xE5: return verdadeiro * 2;
      case 0xE6: return 0x7fffffffUL;
      case 0xE7: return 0xffffffffUL;
      case 0xE8: return 0x100000000UL;
      case 0xE9: return 1UL << 40;
      case 0xEA: return CK_UNAVAILABLE_INFORMATION / 2;
      case 0xEB: return (1UL << 20) + 1;
      case 0xEC: return 4096;
      case 0xED: return 4097;
      case 0xEE: return 65536;
      case 0xEF: return 65537;
      default: return static_cast<CK_ULONG>(u64());
    }
  }

  // How many of something (slots, objects): few, usually; one when the input says nothing.
  CK_ULONG contagem() {
    const std::uint8_t b = byte();
    if (b < 0xC0) return (b + 1) % 5;
    return tamanho((b + 1) % 5);
  }

 private:
  std::mutex m_;
  const std::uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
};

Roteiro roteiro;

// ---------------------------------------------------------------- certificates

struct Certificados {
  std::vector<Bytes> der;  // a CA, an RSA end-entity certificate it issued, an EC one, another RSA one

  static EVP_PKEY* rsa() { return EVP_RSA_gen(1024); }
  static EVP_PKEY* ec() { return EVP_EC_gen("P-256"); }

  static Bytes emitir(EVP_PKEY* chave, EVP_PKEY* chaveEmissor, X509_NAME* nomeEmissor, const char* cn,
                      const char* o, bool ca, long segundosValidade, long serie) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serie);
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), segundosValidade);
    X509_NAME* nome = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(nome, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o), -1, -1, 0);
    X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, nomeEmissor ? nomeEmissor : nome);
    X509_set_pubkey(x, chave);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
    exigir(X509_sign(x, chaveEmissor, EVP_sha256()) > 0);
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    X509_free(x);
    exigir(n > 0);
    Bytes b(p, p + n);
    OPENSSL_free(p);
    return b;
  }

  Certificados() {
    EVP_PKEY* chaveCA = rsa();
    EVP_PKEY* a = rsa();
    EVP_PKEY* b = rsa();
    EVP_PKEY* c = ec();
    exigir(chaveCA && a && b && c);
    const Bytes ca = emitir(chaveCA, chaveCA, nullptr, "AC Fuzz", "ICP-Brasil", true, 86400L * 3650, 1);
    const unsigned char* p = ca.data();
    X509* caX = d2i_X509(nullptr, &p, static_cast<long>(ca.size()));
    exigir(caX != nullptr);
    X509_NAME* nomeCA = X509_get_subject_name(caX);
    der.push_back(ca);
    der.push_back(emitir(a, chaveCA, nomeCA, "Titular Um", "Fuzz", false, 86400L * 365, 2));
    der.push_back(emitir(c, c, nullptr, "Titular EC", "Fuzz", false, 86400L * 365, 4));
    der.push_back(emitir(b, chaveCA, nomeCA, "titular dois", "Fuzz", false, 86400L * 365, 3));
    X509_free(caX);
    for (EVP_PKEY* k : {chaveCA, a, b, c}) EVP_PKEY_free(k);
  }
};

const Certificados& certificados() {
  static const Certificados c;
  return c;
}

// ---------------------------------------------------------------- the module

// What the store did to the module in one run, checked when the run ends.
struct Protocolo {
  std::mutex m;
  std::set<CK_SESSION_HANDLE> abertas;
  std::set<CK_SESSION_HANDLE> buscando;
  std::set<CK_SESSION_HANDLE> assinando;
  CK_SESSION_HANDLE proxima = 1;
  int iniciado = 0;  // successful C_Initialize not yet finalised
  bool slotsDemais = false;  // a slot count no machine has was answered
};
Protocolo proto;

CK_RV fInitialize(CK_VOID_PTR) {
  const CK_RV r = roteiro.rv();
  std::lock_guard<std::mutex> l(proto.m);
  if (r == CKR_OK) ++proto.iniciado;
  return r;
}

CK_RV fFinalize(CK_VOID_PTR) {
  std::lock_guard<std::mutex> l(proto.m);
  --proto.iniciado;
  return CKR_OK;
}

CK_RV fGetInfo(CK_INFO_PTR info) {
  const CK_RV r = roteiro.rv();
  if (r != CKR_OK) return r;
  *info = CK_INFO{};
  info->cryptokiVersion = {2, 40};
  roteiro.campo(info->manufacturerID, sizeof info->manufacturerID, "Fabricante ");
  roteiro.campo(info->libraryDescription, sizeof info->libraryDescription, "Modulo ");
  return CKR_OK;
}

CK_RV fGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR lista, CK_ULONG_PTR n) {
  const CK_RV r = roteiro.rv();
  const CK_ULONG dito = roteiro.contagem();
  if (r != CKR_OK && r != CKR_BUFFER_TOO_SMALL) return r;
  if (lista == nullptr && r == CKR_OK && dito > 1'000'000) {
    std::lock_guard<std::mutex> l(proto.m);
    proto.slotsDemais = true;
  }
  if (lista != nullptr) {
    // The module writes only the room it was given, whatever count it reports.
    const CK_ULONG escritos = std::min<CK_ULONG>({dito, *n, 64});
    for (CK_ULONG i = 0; i < escritos; ++i) lista[i] = roteiro.byte() % 4;
  }
  *n = dito;
  return r;
}

CK_RV fGetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
  const CK_RV r = roteiro.rv();
  if (r != CKR_OK) return r;
  *info = CK_TOKEN_INFO{};
  roteiro.campo(info->label, sizeof info->label, "Token ");
  roteiro.campo(info->manufacturerID, sizeof info->manufacturerID, "Fabricante ");
  roteiro.campo(info->model, sizeof info->model, "Modelo ");
  roteiro.campo(info->serialNumber, sizeof info->serialNumber, "000");
  // The usual card when the input says nothing: initialised, PIN set, login required.
  CK_FLAGS f = 0;
  for (int i = 0; i < 4; ++i) f = (f << 8) | roteiro.byte();
  info->flags = f ^ (CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
  return CKR_OK;
}

CK_RV fOpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR h) {
  const CK_RV r = roteiro.rv();
  if (r != CKR_OK) return r;
  std::lock_guard<std::mutex> l(proto.m);
  *h = proto.proxima++;
  proto.abertas.insert(*h);
  return CKR_OK;
}

CK_RV fCloseSession(CK_SESSION_HANDLE h) {
  {
    std::lock_guard<std::mutex> l(proto.m);
    exigir(proto.abertas.erase(h) == 1);
    proto.buscando.erase(h);
    proto.assinando.erase(h);
  }
  return roteiro.rv();
}

CK_RV fGetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR si) {
  const CK_RV r = roteiro.rv();
  if (r != CKR_OK) return r;
  *si = CK_SESSION_INFO{};
  si->state = roteiro.byte() % 5;
  return CKR_OK;
}

CK_RV fLogin(CK_SESSION_HANDLE h, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
  {
    std::lock_guard<std::mutex> l(proto.m);
    exigir(proto.abertas.contains(h));
  }
  return roteiro.rv();
}

CK_RV fLogout(CK_SESSION_HANDLE) { return roteiro.rv(); }

CK_RV fFindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR, CK_ULONG) {
  const CK_RV r = roteiro.rv();
  std::lock_guard<std::mutex> l(proto.m);
  exigir(proto.abertas.contains(h) && !proto.buscando.contains(h));
  if (r == CKR_OK) proto.buscando.insert(h);
  return r;
}

CK_RV fFindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR objs, CK_ULONG max, CK_ULONG_PTR n) {
  {
    std::lock_guard<std::mutex> l(proto.m);
    exigir(proto.buscando.contains(h));
  }
  const CK_RV r = roteiro.rv();
  if (r != CKR_OK) return r;
  const CK_ULONG dito = roteiro.contagem();
  for (CK_ULONG i = 0; i < std::min(dito, max); ++i) objs[i] = 1 + roteiro.byte() % 8;
  *n = dito;
  return CKR_OK;
}

CK_RV fFindObjectsFinal(CK_SESSION_HANDLE h) {
  {
    std::lock_guard<std::mutex> l(proto.m);
    exigir(proto.buscando.erase(h) == 1);
  }
  return roteiro.rv();
}

// The true value of one attribute, as the script picks it.
Bytes valorDe(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_VALUE: {
      const std::uint8_t m = roteiro.byte();
      const auto& der = certificados().der;
      // By default the first end-entity certificate, then the EC one, the other, the CA.
      if (m < 0xA0) return der[(m + 1) % der.size()];
      if (m < 0xC0) {  // a real certificate with one byte changed
        Bytes b = der[m % der.size()];
        const std::size_t onde = (static_cast<std::size_t>(roteiro.byte()) << 8 | roteiro.byte()) % b.size();
        b[onde] ^= roteiro.byte() | 1;
        return b;
      }
      const std::size_t n = (static_cast<std::size_t>(roteiro.byte()) << 8 | roteiro.byte()) % 2048;
      return roteiro.bytes(n);
    }
    case CKA_ID: {
      const std::uint8_t m = roteiro.byte();
      if (m < 0x80) return Bytes{static_cast<std::uint8_t>(m % 4)};
      if (m < 0xC0) return {};
      return roteiro.bytes(m & 0x1f);
    }
    case CKA_ALWAYS_AUTHENTICATE:
      return Bytes{static_cast<std::uint8_t>(roteiro.byte() & 1)};
    default:
      return {};
  }
}

CK_RV fGetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  {
    std::lock_guard<std::mutex> l(proto.m);
    exigir(proto.abertas.contains(h));
  }
  CK_RV r = roteiro.rv();
  if (r != CKR_OK && r != CKR_ATTRIBUTE_TYPE_INVALID && r != CKR_ATTRIBUTE_SENSITIVE && r != CKR_BUFFER_TOO_SMALL) {
    return r;
  }
  for (CK_ULONG i = 0; i < n; ++i) {
    const Bytes v = valorDe(t[i].type);
    const CK_ULONG dito = roteiro.tamanho(v.size());
    if (t[i].pValue == nullptr) {
      t[i].ulValueLen = dito;
    } else if (t[i].ulValueLen < v.size()) {
      // Short buffer: the standard says CK_UNAVAILABLE_INFORMATION, many modules give
      // the size needed; either way nothing is written.
      t[i].ulValueLen = (roteiro.byte() & 1) ? CK_UNAVAILABLE_INFORMATION : dito;
      if (r == CKR_OK) r = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!v.empty()) std::memcpy(t[i].pValue, v.data(), v.size());
      t[i].ulValueLen = dito;
    }
  }
  return r;
}

CK_RV fSignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  const CK_RV r = roteiro.rv();
  std::lock_guard<std::mutex> l(proto.m);
  exigir(proto.abertas.contains(h));
  if (r == CKR_OK) proto.assinando.insert(h);
  return r;
}

CK_RV fSign(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR sig, CK_ULONG_PTR n) {
  {
    std::lock_guard<std::mutex> l(proto.m);
    exigir(proto.assinando.contains(h));
  }
  CK_RV r = roteiro.rv();
  const std::uint8_t m = roteiro.byte();
  const CK_ULONG verdadeiro = m < 0x80 ? 128 : m < 0xC0 ? 64 : (m & 0x3f);
  const CK_ULONG dito = roteiro.tamanho(verdadeiro);
  if (r != CKR_OK && r != CKR_BUFFER_TOO_SMALL) return r;
  if (sig == nullptr) {
    *n = dito;
    return CKR_OK;
  }
  if (*n < verdadeiro) {
    *n = dito;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < verdadeiro; ++i) sig[i] = roteiro.byte();
  *n = dito;
  if (r == CKR_OK) {
    std::lock_guard<std::mutex> l(proto.m);
    proto.assinando.erase(h);
  }
  return r;
}

CK_FUNCTION_LIST lista() {
  CK_FUNCTION_LIST f{};
  f.version = {2, 40};
  f.C_Initialize = fInitialize;
  f.C_Finalize = fFinalize;
  f.C_GetInfo = fGetInfo;
  f.C_GetSlotList = fGetSlotList;
  f.C_GetTokenInfo = fGetTokenInfo;
  f.C_OpenSession = fOpenSession;
  f.C_CloseSession = fCloseSession;
  f.C_GetSessionInfo = fGetSessionInfo;
  f.C_Login = fLogin;
  f.C_Logout = fLogout;
  f.C_FindObjectsInit = fFindObjectsInit;
  f.C_FindObjects = fFindObjects;
  f.C_FindObjectsFinal = fFindObjectsFinal;
  f.C_GetAttributeValue = fGetAttributeValue;
  f.C_SignInit = fSignInit;
  f.C_Sign = fSign;
  return f;
}

// The bridge library, opened once and kept: the store's loads and releases of it through
// p11-kit then never unload it.
const std::string& ponte() {
  static const std::string caminho = [] {
    static CK_FUNCTION_LIST f = lista();
    void* h = dlopen(KOV_MODULO_PONTE, RTLD_NOW | RTLD_LOCAL);
    exigir(h != nullptr);
    auto definir = reinterpret_cast<void (*)(CK_FUNCTION_LIST*)>(dlsym(h, "kov_fuzz_definir_lista"));
    exigir(definir != nullptr);
    definir(&f);
    return std::string(KOV_MODULO_PONTE);
  }();
  return caminho;
}

// PIN prompts answered from the script: the PIN, an empty entry, cancel, no dialog.
class DialogoFuzz final : public ExecutorDialogo {
 public:
  RespostaDialogo mostrar(const std::string&, const std::string&, const std::vector<std::string>&, const std::string&,
                          const std::string&) override {
    return {};
  }
  RespostaSegredo pedirSegredo(const std::string&, const std::string& texto) override {
    // The label reaches the prompt cleaned: one line, no control characters.
    for (unsigned char c : texto) exigir(c >= 0x20 || c == '\n');
    RespostaSegredo r;
    switch (roteiro.byte() % 4) {
      case 0:
        r.estado = RespostaSegredo::Estado::Digitado;
        for (char c : std::string("1234")) r.valor.acrescentar(c);
        break;
      case 1: r.estado = RespostaSegredo::Estado::Digitado; break;
      case 2: r.estado = RespostaSegredo::Estado::Cancelado; break;
      default: r.estado = RespostaSegredo::Estado::Indisponivel; break;
    }
    return r;
  }
  bool disponivel() override { return true; }
};

void conferirListagem(const ResultadoAcao& r) {
  if (!r.OK) {
    exigir(!r.Codigo.empty() && !r.Mensagem.empty());
    return;
  }
  exigir(r.Dados.has_value());
  auto v = json::ler(*r.Dados);
  exigir(v.has_value() && v->tipo == json::Tipo::Objeto);
  const json::Valor* lista = v->membro("certificados");
  exigir(lista != nullptr && lista->tipo == json::Tipo::Lista);
  std::set<std::string> ids;
  for (const json::Valor& item : lista->itens) {
    const json::Valor* id = item.membro("id");
    exigir(id != nullptr && id->tipo == json::Tipo::Texto && ids.insert(id->texto).second);
    const json::Valor* provedor = item.membro("provedor");
    exigir(provedor != nullptr && provedor->tipo == json::Tipo::Texto);
    exigir(provedor->texto.ends_with(certstore::pkcs11::kTokenProviderSuffix));
  }
}

void conferirAssinaturas(const Resultado<std::vector<Bytes>>& r, std::size_t pedidas, bool ec) {
  if (!r) {
    exigir(r.error() != nullptr && !r.error()->Error().empty());
    return;
  }
  exigir(r->size() == pedidas);
  for (const Bytes& s : *r) {
    if (ec) {
      // r || s from the token, handed on as DER.
      const unsigned char* p = s.data();
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(s.size()));
      exigir(sig != nullptr);
      ECDSA_SIG_free(sig);
    } else {
      exigir(s.size() <= 16384);
    }
  }
}

// Threads of this process. The store calls the module on threads of its own, which end
// only after they have answered; a run waits for them, so that the next one starts from
// the same state and whatever they free counts for the run that made it.
std::size_t tarefas() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

void esperarTarefas(std::size_t quantas) {
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tarefas() > quantas) {
    // With a module that always answers, no thread of the store may stay behind.
    exigir(std::chrono::steady_clock::now() < limite);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace

// Every call into the store starts threads; a fake stack for each (to catch a use of a
// returned frame) costs more than the rest of the run. The plain ASan checks stay.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  using certstore::pkcs11::PKCS11Store;
  const std::string& caminho = ponte();
  static const bool pilhasPequenas = [] {
    // ASan clears the shadow of a thread's whole stack when the thread ends: with the
    // usual 8 MiB stacks that, not the store, was most of a run.
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, 1 << 20);
    const bool ok = pthread_setattr_default_np(&a) == 0;
    pthread_attr_destroy(&a);
    return ok;
  }();
  (void)pilhasPequenas;
  if (tamanho == 0) return 0;
  const std::size_t tarefasAntes = tarefas();
  // First byte: the survey before and/or after, how many signatures per batch.
  const std::uint8_t modo = dados[0];
  roteiro.carregar(dados + 1, tamanho - 1);
  {
    DialogoFuzz dialogo;
    certstore::pkcs11::Settings s;
    s.registeredModules = false;
    s.modulePaths = {caminho};
    s.pins = std::make_shared<kov::PedidoPin>(dialogo);
    lojaMac loja([&] { return std::make_shared<PKCS11Store>(s); }, &dialogo);
    auto survey = [&] {
      if (!loja.store) loja.store = std::make_shared<PKCS11Store>(s);
      {
        std::lock_guard<std::mutex> l(proto.m);
        proto.slotsDemais = false;
      }
      auto rel = static_cast<PKCS11Store&>(*loja.store).Survey();
      exigir(rel.modules.size() == 1);
      // A module that answers nonsense is reported as broken, not listed as empty.
      std::lock_guard<std::mutex> l(proto.m);
      if (proto.slotsDemais) exigir(rel.modules[0].error.find("C_GetSlotList") != std::string::npos);
    };
    if (modo & 1) survey();
    conferirListagem(listar(loja));
    const std::size_t pedidas = 1 + (modo >> 2) % 3;
    const std::vector<Bytes> digests(pedidas, Bytes(32, 0x5a));
    int assinadas = 0;
    for (const auto& [id, identidade] : loja.identidade) {
      if (++assinadas > 3) break;
      auto cert = identidade->Certificate();
      exigir(cert && *cert);
      const Certificado c{*cert, {}, {}};
      conferirAssinaturas(loja.AssinarVarios(c, digests), pedidas, (*cert)->tipoChave() == TipoChave::EC);
    }
    if (modo & 2) survey();
  }
  esperarTarefas(tarefasAntes);
  std::lock_guard<std::mutex> l(proto.m);
  exigir(proto.abertas.empty() && proto.buscando.empty());
  exigir(proto.iniciado == 0);
  proto.assinando.clear();
  return 0;
}
