// The Windows store over a scripted stand-in of the calls that can fail with a code of
// their own (Wine cannot make a card fail): listing from a memory store, the CNG and CSP
// signing paths, and every Windows code of the classification table reaching its answer
// through the store, the service and the answer. The stand-in also asks for a PIN, hangs
// like a stuck provider and records how the store finds certificates and builds chains.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "apoio/fabrica_certificados.h"
#include "certstore/windows/win_store.h"
#include "comum/b64.h"
#include "comum/json_escritor.h"
#include "comum/utf16.h"
#include "comum/vigia_canal.h"
#include "loja/loja_chaveiro.h"
#include "servico/assinatura.h"
#include "servico/classificacao.h"
#include "servico/listagem.h"

namespace kov::teste {
namespace {

using certstore::windows::Functions;

// What the next calls answer, and what they were asked. Reset by the fixture.
struct Roteiro {
  // The memory store behind every "open MY". abrirMy hands out a duplicate of it, so each WinStore
  // closes only its own reference while the fixture keeps this one until TearDown closes it.
  HCERTSTORE my = nullptr;
  DWORD erroAdquirir = 0;                  ///< != 0: CryptAcquireCertificatePrivateKey fails with it
  DWORD especie = CERT_NCRYPT_KEY_SPEC;    ///< the key kind it hands out
  // When set, ncryptAssinar returns it before any other check, so it wins over the PIN path and
  // over the size query made with no output buffer.
  SECURITY_STATUS erroNcrypt = ERROR_SUCCESS;
  // When non-zero, cspAssinar sets it as the last error and fails, both on the size query and on
  // the signing call.
  DWORD erroCspAssinar = 0;
  // Not owned. SetUp points it at a1's key; tests that sign with another certificate must switch
  // it, or the store's check of the signature against that certificate fails.
  EVP_PKEY* chave = nullptr;               ///< signs for the fake CNG and CSP calls
  // The flipped bit is the low bit of the middle byte: a 256-byte signature gets byte 128 xored
  // with 1.
  bool estragar = false;                   ///< hand out a signature with one bit flipped
  // Records.
  std::wstring paddingAlg;
  DWORD flagsNcrypt = 0;
  // An empty name means the CSP acquisition was never made or was passed null.
  // CspDeCartaoAssinaNoProprioProvedor relies on this to see that no Microsoft provider was
  // opened.
  std::wstring cspNome, cspConteiner;
  DWORD cspTipo = 0;
  ALG_ID hashAlg = 0;
  DWORD flagsAdquirir = 0;
  HWND janela = nullptr;  ///< the window handed with CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG
  // Each successful acquisition, CNG or CSP, counts one open; each NcryptFree or CspRelease counts
  // one release. Tests expect the two counts to match at the end, on success and on failure alike.
  int liberados = 0, abertos = 0;
  // A key behind a PIN: calls without a window answer NTE_SILENT_CONTEXT until the key
  // is acquired with Windows' prompt allowed.
  bool pedePin = false;
  // Set by any acquisition made without CRYPT_ACQUIRE_SILENT_FLAG, even one that then fails with
  // erroAdquirir. It stays set for the rest of the case.
  bool desbloqueada = false;
  // The batch test expects exactly 1 of these when a PIN is asked and 0 otherwise.
  int adquiridasComJanela = 0;
  // Stays 0 when every NCryptSignHash call was silent.
  DWORD flagsNcryptComJanela = 0;  ///< NCryptSignHash's flags on a key acquired with the prompt
  // A stuck provider: the call numbered `penduraNa` (1 = the acquisition, 2 = the first
  // signature, ...) waits for `solta`; with `fecharNavegador` it first closes `navegador`.
  int penduraNa = 0;
  // Counts acquisitions plus signing calls that write output; size queries with a null buffer are
  // not counted. On a CNG key without a PIN: acquisition 1, first signature 2, second signature 3.
  int chamadas = 0;
  // A manual-reset event, so a single SetEvent releases the stuck call and every later wait.
  // TearDown closes it.
  HANDLE solta = nullptr;
  bool fecharNavegador = false;
  // The write end of the pipe that plays the browser's side of standard input. Closing it breaks
  // the pipe for the watched read end.
  HANDLE navegador = nullptr;
  // Counted before talvezPendurar, so a call stuck in the provider already counts as started.
  int assinados = 0;  ///< signing calls that hand out a signature, started
  // How the store looks for certificates and builds chains.
  int enumeracoes = 0;
  DWORD tipoBusca = 0;
  // The URL retrieval timeouts are in milliseconds. CadeiaEhMontada requires each to be above 0
  // and at most 5000.
  DWORD flagsMotor = 0, tempoMotor = 0, flagsCadeia = 0, tempoCadeia = 0;
};
Roteiro r;

// Counts one call into the provider and, when it is the stuck one, waits for `solta`.
void talvezPendurar() {
  // Pre-increment numbers calls from 1, so the default penduraNa of 0 never matches and nothing
  // hangs.
  if (++r.chamadas != r.penduraNa) return;
  // The pipe is closed before blocking, so the channel watch fires while the provider is still
  // stuck, as when a browser exits in the middle of a call.
  if (r.fecharNavegador) {
    ::CloseHandle(r.navegador);
    r.navegador = nullptr;
  }
  ::WaitForSingleObject(r.solta, 30000);
}

// Signs with the real key in r.chave, so the store's check against the certificate passes unless
// estragar is set.
Bytes assinaturaFalsa(const BYTE* digest, DWORD n) {
  Bytes s = assinarDigest(r.chave, BytesVista(digest, n));
  // An empty signature has no middle byte to flip.
  if (r.estragar && !s.empty()) s[s.size() / 2] ^= 1;
  return s;
}

// CertDuplicateStore adds a reference to the same memory store, so certificates the fixture added
// stay visible through every open.
HCERTSTORE WINAPI abrirMy() { return ::CertDuplicateStore(r.my); }

// Records the flags and the window, may hang, marks the key unlocked when the prompt is allowed,
// then either fails with erroAdquirir or hands out a fixed handle. liberar TRUE obliges the caller
// to free that handle.
BOOL WINAPI adquirir(PCCERT_CONTEXT, DWORD flags, void* parametros, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* chave,
                     DWORD* especie, BOOL* liberar) {
  r.flagsAdquirir = flags;
  // With this flag, the parameter points at an HWND; the window it names is what PedidoDePin
  // compares.
  if ((flags & CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG) != 0) r.janela = *static_cast<HWND*>(parametros);
  // The hang comes before the open is counted, so a stuck acquisition leaves abertos unchanged and
  // expects no release.
  talvezPendurar();
  if ((flags & CRYPT_ACQUIRE_SILENT_FLAG) == 0) {
    ++r.adquiridasComJanela;
    r.desbloqueada = true;
  }
  // The failure comes after unlocking and counting, so a failing prompted acquisition still counts
  // in adquiridasComJanela but not in abertos.
  if (r.erroAdquirir != 0) {
    ::SetLastError(r.erroAdquirir);
    return FALSE;
  }
  *chave = 0x1234;
  *especie = r.especie;
  *liberar = TRUE;
  ++r.abertos;
  return TRUE;
}

SECURITY_STATUS WINAPI ncryptAssinar(NCRYPT_KEY_HANDLE, VOID* enchimento, PBYTE digest, DWORD n, PBYTE saida,
                                     DWORD tamanho, DWORD* escrito, DWORD flags) {
  r.flagsNcrypt = flags;
  // The padding is recorded before the failure check, so even a failing call shows which padding
  // the store asked for.
  r.paddingAlg = static_cast<BCRYPT_PKCS1_PADDING_INFO*>(enchimento)->pszAlgId;
  if (r.erroNcrypt != ERROR_SUCCESS) return r.erroNcrypt;
  // A locked key refuses a silent call with NTE_SILENT_CONTEXT. The store must then acquire again
  // with the prompt allowed and sign without NCRYPT_SILENT_FLAG.
  if (r.pedePin && !r.desbloqueada && (flags & NCRYPT_SILENT_FLAG) != 0) return NTE_SILENT_CONTEXT;
  if ((flags & NCRYPT_SILENT_FLAG) == 0) r.flagsNcryptComJanela = flags;
  // Only the call that writes counts as a signature and may hang; the length query passes straight
  // through.
  if (saida != nullptr) {
    ++r.assinados;
    talvezPendurar();
  }
  // The real signature is made even for the size query, so *escrito reports its exact length.
  const Bytes s = assinaturaFalsa(digest, n);
  *escrito = static_cast<DWORD>(s.size());
  if (saida != nullptr) {
    // A buffer shorter than the signature gets NTE_BUFFER_TOO_SMALL after *escrito has been set,
    // as a caller that queried first expects.
    if (tamanho < s.size()) return NTE_BUFFER_TOO_SMALL;
    std::copy(s.begin(), s.end(), saida);
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS WINAPI ncryptLiberar(NCRYPT_HANDLE) {
  ++r.liberados;
  return ERROR_SUCCESS;
}

// Null names become empty strings. Every call counts as an open paired with cspLiberar's release.
BOOL WINAPI cspAdquirir(HCRYPTPROV* p, LPCWSTR conteiner, LPCWSTR nome, DWORD tipo, DWORD) {
  r.cspConteiner = conteiner != nullptr ? conteiner : L"";
  r.cspNome = nome != nullptr ? nome : L"";
  r.cspTipo = tipo;
  *p = 0x5678;
  ++r.abertos;
  return TRUE;
}

// The digest given to the hash object is kept here between CryptSetHashParam and CryptSignHash,
// because the fixed hash handle carries no state.
Bytes hashAtual;
BOOL WINAPI cspCriarHash(HCRYPTPROV, ALG_ID alg, HCRYPTKEY, DWORD, HCRYPTHASH* h) {
  r.hashAlg = alg;
  *h = 0x9abc;
  return TRUE;
}
BOOL WINAPI cspDefinirHash(HCRYPTHASH, DWORD, const BYTE* dados, DWORD) {
  // Copies exactly 32 bytes, the SHA-256 length, whatever the hash parameter is; the store must
  // pass at least a 32-byte digest.
  hashAtual.assign(dados, dados + 32);
  return TRUE;
}
BOOL WINAPI cspAssinar(HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE* saida, DWORD* n) {
  if (r.erroCspAssinar != 0) {
    ::SetLastError(r.erroCspAssinar);
    return FALSE;
  }
  // Unlike the CNG path, there is no silent flag to test: any signature on a locked key fails
  // until an acquisition with the prompt has happened.
  if (r.pedePin && !r.desbloqueada) {
    ::SetLastError(static_cast<DWORD>(NTE_SILENT_CONTEXT));
    return FALSE;
  }
  if (saida != nullptr) {
    ++r.assinados;
    talvezPendurar();
  }
  Bytes s = assinaturaFalsa(hashAtual.data(), static_cast<DWORD>(hashAtual.size()));
  // CryptSignHash returns little-endian bytes. The batch test compares against assinarDigest's
  // output, so the store must reverse them back.
  std::reverse(s.begin(), s.end());  // CryptoAPI's byte order
  // With no output buffer only the length is reported, as in the two-call pattern CryptoAPI
  // callers use.
  if (saida != nullptr) std::copy(s.begin(), s.end(), saida);
  *n = static_cast<DWORD>(s.size());
  return TRUE;
}
BOOL WINAPI cspDestruirHash(HCRYPTHASH) { return TRUE; }
BOOL WINAPI cspLiberar(HCRYPTPROV, DWORD) {
  ++r.liberados;
  return TRUE;
}

// Counts, then walks the real store, so listing still sees the certificates the fixture added.
PCCERT_CONTEXT WINAPI enumerar(HCERTSTORE s, PCCERT_CONTEXT anterior) {
  ++r.enumeracoes;
  return ::CertEnumCertificatesInStore(s, anterior);
}
// Records the search type and defers to the real find on the memory store.
PCCERT_CONTEXT WINAPI buscar(HCERTSTORE s, DWORD codificacao, DWORD flags, DWORD tipo, const void* valor,
                             PCCERT_CONTEXT anterior) {
  r.tipoBusca = tipo;
  return ::CertFindCertificateInStore(s, codificacao, flags, tipo, valor, anterior);
}
// Records the engine's flags and timeout, then builds a real engine so chains are still assembled.
BOOL WINAPI criarMotor(PCERT_CHAIN_ENGINE_CONFIG c, HCERTCHAINENGINE* motor) {
  r.flagsMotor = c->dwFlags;
  r.tempoMotor = c->dwUrlRetrievalTimeout;
  return ::CertCreateCertificateChainEngine(c, motor);
}
BOOL WINAPI montarCadeia(HCERTCHAINENGINE motor, PCCERT_CONTEXT c, LPFILETIME quando, HCERTSTORE extra,
                         PCERT_CHAIN_PARA p, DWORD flags, LPVOID reservado, PCCERT_CHAIN_CONTEXT* cadeia) {
  r.flagsCadeia = flags;
  r.tempoCadeia = p->dwUrlRetrievalTimeout;
  return ::CertGetCertificateChain(motor, c, quando, extra, p, flags, reservado, cadeia);
}

// Built once from the system table. Only the listed entries are replaced; every other call stays
// real crypt32.
const Functions kFalsas = [] {
  Functions f = certstore::windows::systemFunctions();
  f.OpenMy = abrirMy;
  f.AcquireKey = adquirir;
  f.NcryptSign = ncryptAssinar;
  f.NcryptFree = ncryptLiberar;
  f.CspAcquire = cspAdquirir;
  f.CspCreateHash = cspCriarHash;
  f.CspSetHash = cspDefinirHash;
  f.CspSign = cspAssinar;
  f.CspDestroyHash = cspDestruirHash;
  f.CspRelease = cspLiberar;
  f.EnumInStore = enumerar;
  f.FindInStore = buscar;
  f.CreateChainEngine = criarMotor;
  f.GetChain = montarCadeia;
  return f;
}();

// Answers every dialog with the button `resposta`.
class ExecutorFixo final : public ExecutorDialogo {
 public:
  // The button every dialog answers with. "Assinar" accepts every confirmation.
  std::string resposta = "Assinar";
  RespostaDialogo Mostrar(const std::string&, const std::string&, const std::vector<std::string>&,
                          const std::string&, const std::string&) override {
    return {resposta, true};
  }
  RespostaSegredo PedirSegredo(const std::string&, const std::string&) override { return {}; }
  bool Disponivel() override { return true; }
};

// One Opcoes object is reused, so each certificate inherits what was set before it. a3 and
// semChave share chaveFixa(RSA, 1), cspMs gets chaveFixa(RSA, 2), and serials 11 to 14 keep the
// four apart.
struct Certs {
  CertTeste a1, a3, semChave, cspMs;
  Certs() {
    Opcoes o;
    o.usoChave = 1 | 2;
    o.sujeito = {{"CN", "Arquivo A1"}};
    o.serie = 11;
    a1 = emitir(o);
    o.sujeito = {{"CN", "Cartão A3"}};
    o.chave = chaveFixa(Algoritmo::RSA, 1);
    o.serie = 12;
    a3 = emitir(o);
    o.sujeito = {{"CN", "Sem chave"}};
    o.serie = 13;
    semChave = emitir(o);
    o.sujeito = {{"CN", "CSP antigo"}};
    o.chave = chaveFixa(Algoritmo::RSA, 2);
    o.serie = 14;
    cspMs = emitir(o);
  }
};
const Certs& certs() {
  // A function-local static, so the certificates and keys are issued once per process and shared
  // by every test.
  static const Certs c;
  return c;
}

class LojaWindows : public ::testing::Test {
 protected:
  // Each test and each loop case starts from a fresh script, an empty memory store, and a1's key
  // as the signer.
  void SetUp() override {
    r = Roteiro{};
    r.my = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(r.my, nullptr);
    r.chave = certs().a1.chave.get();
  }
  void TearDown() override {
    ::CertCloseStore(r.my, 0);
    if (r.solta != nullptr) ::CloseHandle(r.solta);
    if (r.navegador != nullptr) ::CloseHandle(r.navegador);
  }

  // Puts `c` into the stand-in MY with a key of provider `provedor` (none when null).
  void adicionar(const CertTeste& c, const wchar_t* provedor, DWORD tipo = 0, bool duplicar = false) {
    // The context from the add is needed to attach the key property; it is freed at the end.
    PCCERT_CONTEXT ctx = nullptr;
    ASSERT_TRUE(::CertAddEncodedCertificateToStore(r.my, X509_ASN_ENCODING, c.der.data(),
                                                   static_cast<DWORD>(c.der.size()),
                                                   duplicar ? CERT_STORE_ADD_ALWAYS : CERT_STORE_ADD_NEW, &ctx));
    // With no provider there is no CERT_KEY_PROV_INFO, so the certificate has no key.
    if (provedor != nullptr) {
      CRYPT_KEY_PROV_INFO info{};
      info.pwszContainerName = const_cast<LPWSTR>(L"conteiner-de-teste");
      info.pwszProvName = const_cast<LPWSTR>(provedor);
      info.dwProvType = tipo;
      // Provider type 0 means a CNG key with dwKeySpec 0; any CSP type gets AT_SIGNATURE.
      info.dwKeySpec = tipo == 0 ? 0 : AT_SIGNATURE;
      ASSERT_TRUE(::CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    ::CertFreeCertificateContext(ctx);
  }

  // A batch of `n` digests signed with `c` through the store's batch signer, watching
  // `canal` (nullptr: none).
  Resultado<std::vector<Bytes>> lote(const CertTeste& c, int n, const CanalVigiado* canal = nullptr) {
    // The store gets the optional canal to watch. The identity is found by SHA-1 thumbprint and
    // must offer batch signing; the digests are of "documento 0", "documento 1", and so on, so
    // each is distinct.
    certstore::windows::WinStore loja(kFalsas, canal);
    const Bytes sha1 = sha1De(c.der);
    auto id = loja.FindIdentity(sha1);
    if (!id) return falha("not found");
    auto* assinador = dynamic_cast<certstore::BatchSigner*>(id.get());
    if (assinador == nullptr) return falha("no batch signer");
    std::vector<Bytes> digests;
    for (int i = 0; i < n; ++i) digests.push_back(sha256("documento " + std::to_string(i)));
    return assinador->SignMany(digests, certstore::SignerOpts{certstore::Hash::SHA256});
  }

  // The 20-byte SHA-1 of the DER, the thumbprint FindIdentity takes. EXPECT is used because ASSERT
  // cannot return from a function that returns a value.
  static Bytes sha1De(const Bytes& der) {
    BYTE h[20];
    DWORD n = sizeof h;
    EXPECT_TRUE(::CryptHashCertificate(0, CALG_SHA1, 0, der.data(), static_cast<DWORD>(der.size()), h, &n));
    return Bytes(h, h + n);
  }

  // Waits until the provider's thread has let go of every key it acquired.
  static void esperarFio() {
    // Waits up to 100 × 50 ms = 5 s for the provider's thread to release what it opened.
    for (int i = 0; i < 100 && r.liberados != r.abertos; ++i) ::Sleep(50);
    ::Sleep(200);  // a step that would start after the release
  }

  // The full path: LojaChaveiro, then the service's assinar with an extension origin. janelaPai
  // should reach the acquisition as its window.
  ResultadoAcao assinarCom(const CertTeste& c, std::uintptr_t janelaPai = 0) {
    LojaChaveiro loja([] { return std::make_shared<certstore::windows::WinStore>(kFalsas); }, &executor);
    json::Escritor e;
    e.abrirObjeto().chave("id").texto(impressao(*c.cert)).chave("hash_b64").texto(b64(sha256("documento")));
    e.chave("documento").texto("contrato.pdf").fecharObjeto();
    return assinar(Pedido{"assinar", e.tirar(), "chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi"}, loja,
                   janelaPai);
  }

  ExecutorFixo executor;
};

TEST_F(LojaWindows, ListaCadaCertificadoComChaveUmaVezComONomeDoProvedor) {
  // Two identities are expected from four adds: the keyless certificate is dropped and the
  // duplicate a1 collapses into one.
  adicionar(certs().a1, MS_KEY_STORAGE_PROVIDER);
  adicionar(certs().a3, L"Microsoft Smart Card Key Storage Provider");
  adicionar(certs().semChave, nullptr);
  adicionar(certs().a1, MS_KEY_STORAGE_PROVIDER, 0, true);  // the same certificate twice

  certstore::windows::WinStore loja(kFalsas);
  auto ids = loja.Identities();
  ASSERT_TRUE(ids.has_value()) << ids.error()->Error();
  ASSERT_EQ(ids->size(), 2u);
  std::vector<std::pair<std::string, std::string>> vistos;
  for (auto& id : *ids) {
    auto c = id->Certificate();
    ASSERT_TRUE(c.has_value());
    auto* p = dynamic_cast<certstore::ProviderNamer*>(id.get());
    ASSERT_NE(p, nullptr);
    // tipoPorProvedor maps the Microsoft KSP to "A1" and the smart card KSP to "A3".
    vistos.emplace_back((*c)->CnSujeito(), tipoPorProvedor(p->ProviderName()));
    auto cadeia = id->CertificateChain();
    ASSERT_TRUE(cadeia.has_value());
    ASSERT_FALSE(cadeia->empty());
    EXPECT_EQ(cadeia->front()->Raw(), (*c)->Raw());
  }
  std::sort(vistos.begin(), vistos.end());
  const std::vector<std::pair<std::string, std::string>> esperado = {{"Arquivo A1", "A1"}, {"Cartão A3", "A3"}};
  EXPECT_EQ(vistos, esperado);
}

TEST_F(LojaWindows, MyQueNaoAbreEhErroComOCodigoDoWindows) {
  Functions semMy = kFalsas;
  // A captureless lambda converts to the WINAPI pointer. It fails with a code of its own, which
  // the store must carry out as ComCodigoWindows.
  semMy.OpenMy = []() -> HCERTSTORE {
    ::SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
    return nullptr;
  };
  certstore::windows::WinStore loja(semMy);
  auto ids = loja.Identities();
  ASSERT_FALSE(ids.has_value());
  const auto* w = buscar<ComCodigoWindows>(ids.error());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->CodigoWindows(), static_cast<std::uint32_t>(E_ACCESSDENIED));
}

TEST_F(LojaWindows, ChaveCngAssinaPkcs1Sha256EAAssinaturaConfere) {
  adicionar(certs().a1, MS_KEY_STORAGE_PROVIDER);
  const ResultadoAcao res = assinarCom(certs().a1);
  ASSERT_TRUE(res.OK) << res.Mensagem;
  // A key that needs no PIN is never acquired with the prompt allowed.
  EXPECT_EQ(r.adquiridasComJanela, 0) << "a key that needs no PIN is used without a window";
  EXPECT_NE(r.flagsNcrypt & BCRYPT_PAD_PKCS1, 0u);
  EXPECT_EQ(r.paddingAlg, std::wstring(BCRYPT_SHA256_ALGORITHM));
  EXPECT_EQ(r.liberados, r.abertos);
}

TEST_F(LojaWindows, PedidoDePinDoWindowsAbreSobreAJanelaDoNavegador) {
  adicionar(certs().a1, MS_KEY_STORAGE_PROVIDER);
  r.pedePin = true;
  // The handle is only compared by value, never used as a window.
  const ResultadoAcao res = assinarCom(certs().a1, 0x4242);
  ASSERT_TRUE(res.OK) << res.Mensagem;
  EXPECT_EQ(r.adquiridasComJanela, 1);
  EXPECT_NE(r.flagsAdquirir & CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG, 0u);
  EXPECT_EQ(r.flagsAdquirir & CRYPT_ACQUIRE_SILENT_FLAG, 0u) << "Windows must be free to ask for the PIN";
  EXPECT_EQ(r.flagsNcryptComJanela & NCRYPT_SILENT_FLAG, 0u);
  EXPECT_EQ(r.janela, reinterpret_cast<HWND>(0x4242));
  EXPECT_EQ(r.liberados, r.abertos);
}

// A batch, with and without a PIN, on a CNG key and on a card's CSP: the key is acquired
// with Windows' prompt at most once, and every signature verifies.
TEST_F(LojaWindows, LoteAdquireAChaveUmaVezEOPinEhPedidoUmaVez) {
  struct Caso {
    const char* nome;
    DWORD especie;
    DWORD tipoProvedor;
    bool pedePin;
  };
  const Caso casos[] = {
      {"CNG sem PIN", CERT_NCRYPT_KEY_SPEC, 0, false},
      {"CNG com PIN", CERT_NCRYPT_KEY_SPEC, 0, true},
      {"CSP de cartão sem PIN", AT_SIGNATURE, PROV_RSA_FULL, false},
      {"CSP de cartão com PIN", AT_SIGNATURE, PROV_RSA_FULL, true},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    // Each case calls TearDown and SetUp by hand to get a fresh script and store, since all cases
    // run in one test.
    TearDown();
    SetUp();
    r.chave = certs().a3.chave.get();
    r.especie = caso.especie;
    r.pedePin = caso.pedePin;
    adicionar(certs().a3, L"Fornecedor de Cartão", caso.tipoProvedor);
    auto assinaturas = lote(certs().a3, 5);
    ASSERT_TRUE(assinaturas.has_value()) << assinaturas.error()->Error();
    ASSERT_EQ(assinaturas->size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ((*assinaturas)[i], assinarDigest(certs().a3.chave.get(), sha256("documento " + std::to_string(i))));
    }
    EXPECT_EQ(r.adquiridasComJanela, caso.pedePin ? 1 : 0);
    // One silent acquisition, plus one with the prompt when the PIN is asked.
    EXPECT_LE(r.abertos, 2) << "one acquisition without a window, at most one with it";
    EXPECT_EQ(r.assinados, 5);
    EXPECT_EQ(r.liberados, r.abertos);
  }
}

// A provider stuck in a call that shows no window: the request is answered with a time-out
// within the step limit, and once the call returns nothing more is signed.
TEST_F(LojaWindows, ProvedorPenduradoRespondeEmDezSegundosENadaEhAssinadoDepois) {
  struct Caso {
    const char* nome;
    int penduraNa;
    int assinadosNoFim;  ///< signatures started, the stuck one included
  };
  // On a CNG key without a PIN, call 1 is the acquisition and call 3 the second signature;
  // assinadosNoFim 2 counts that stuck one.
  const Caso casos[] = {{"na aquisição da chave", 1, 0}, {"na segunda assinatura", 3, 2}};
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    TearDown();
    SetUp();
    adicionar(certs().a1, MS_KEY_STORAGE_PROVIDER);
    r.penduraNa = caso.penduraNa;
    r.solta = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto inicio = std::chrono::steady_clock::now();
    auto res = lote(certs().a1, 3);
    const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    ASSERT_FALSE(res.has_value());
    const auto* w = buscar<ComCodigoWindows>(res.error());
    ASSERT_NE(w, nullptr) << res.error()->Error();
    EXPECT_EQ(w->CodigoWindows(), static_cast<std::uint32_t>(SCARD_E_TIMEOUT));
    EXPECT_EQ(classificarErroWindows(w->CodigoWindows()).first, "tempo");
    // The window of 9.5 to 12 s brackets the ten-second step limit.
    EXPECT_GE(segundos, 9.5);
    EXPECT_LT(segundos, 12.0);

    ::SetEvent(r.solta);
    esperarFio();
    EXPECT_EQ(r.assinados, caso.assinadosNoFim);
    EXPECT_EQ(r.liberados, r.abertos);
  }
}

// The browser goes while the provider works on the second of three digests: the watch of
// the answer channel ends the request, and the third digest is never signed.
TEST_F(LojaWindows, NavegadorQueSaiParaOLote) {
  adicionar(certs().a1, MS_KEY_STORAGE_PROVIDER);
  HANDLE leitura = nullptr;
  // The pipe's read end replaces standard input for the batch; the old handle is put back
  // afterwards.
  ASSERT_TRUE(::CreatePipe(&leitura, &r.navegador, nullptr, 0));
  const HANDLE entradaAntes = ::GetStdHandle(STD_INPUT_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, leitura);
  r.penduraNa = 3;
  r.fecharNavegador = true;
  r.solta = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool caiu = false;
  CanalVigiado canal;
  // The watch's callback also releases the stuck call, so the provider's thread can finish and
  // release the key.
  canal.vigiar(0, [&caiu] {
    caiu = true;
    ::SetEvent(r.solta);
  });

  const auto inicio = std::chrono::steady_clock::now();
  auto res = lote(certs().a1, 3, &canal);
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  ::SetStdHandle(STD_INPUT_HANDLE, entradaAntes);
  ::CloseHandle(leitura);
  EXPECT_FALSE(res.has_value());
  EXPECT_TRUE(caiu);
  EXPECT_LT(segundos, 9.0) << "ended by the watch, not by the step limit";
  ::SetEvent(r.solta);
  esperarFio();
  EXPECT_EQ(r.assinados, 2);
  EXPECT_EQ(r.liberados, r.abertos);
}

TEST_F(LojaWindows, AssinaturaAchaOCertificadoPelaImpressaoSemPercorrerOMy) {
  adicionar(certs().a3, L"Fornecedor de Cartão");
  adicionar(certs().a1, MS_KEY_STORAGE_PROVIDER);
  const ResultadoAcao res = assinarCom(certs().a1);
  ASSERT_TRUE(res.OK) << res.Mensagem;
  // CERT_FIND_SHA1_HASH shows the store searched by thumbprint.
  EXPECT_EQ(r.tipoBusca, static_cast<DWORD>(CERT_FIND_SHA1_HASH));
  EXPECT_EQ(r.enumeracoes, 0);
}

TEST_F(LojaWindows, CadeiaEhMontadaComOQueEstaNoPcDentroDeUmPrazo) {
  adicionar(certs().a1, MS_KEY_STORAGE_PROVIDER);
  certstore::windows::WinStore loja(kFalsas);
  auto ids = loja.Identities();
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 1u);
  ASSERT_TRUE(ids->front()->CertificateChain().has_value());
  // Cache-only URL retrieval with AIA and root auto-update disabled builds chains only from what
  // is on the PC.
  EXPECT_NE(r.flagsMotor & CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, 0u);
  EXPECT_NE(r.flagsCadeia & CERT_CHAIN_DISABLE_AIA, 0u);
  EXPECT_NE(r.flagsCadeia & CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE, 0u);
  for (DWORD prazo : {r.tempoMotor, r.tempoCadeia}) {
    EXPECT_GT(prazo, 0u) << "0 is the system's default, not a budget";
    EXPECT_LE(prazo, 5000u);
  }
}

TEST_F(LojaWindows, ChaveDeCspAntigoEhReabertaNoProvedorAesEAssinaturaConfere) {
  r.chave = certs().cspMs.chave.get();
  r.especie = AT_SIGNATURE;
  adicionar(certs().cspMs, MS_ENHANCED_PROV_W, PROV_RSA_FULL);
  const ResultadoAcao res = assinarCom(certs().cspMs);
  ASSERT_TRUE(res.OK) << res.Mensagem;
  // The old enhanced CSP is reopened under the AES provider, type PROV_RSA_AES, in the same
  // container, which is what makes CALG_SHA_256 available.
  EXPECT_EQ(r.cspNome, std::wstring(MS_ENH_RSA_AES_PROV_W));
  EXPECT_EQ(r.cspTipo, static_cast<DWORD>(PROV_RSA_AES));
  EXPECT_EQ(r.cspConteiner, L"conteiner-de-teste");
  EXPECT_EQ(r.hashAlg, static_cast<ALG_ID>(CALG_SHA_256));
  EXPECT_EQ(r.liberados, r.abertos);
}

TEST_F(LojaWindows, CspDeCartaoAssinaNoProprioProvedor) {
  r.chave = certs().a3.chave.get();
  r.especie = AT_SIGNATURE;
  adicionar(certs().a3, L"SafeSign Standard Cryptographic Service Provider", PROV_RSA_FULL);
  const ResultadoAcao res = assinarCom(certs().a3);
  ASSERT_TRUE(res.OK) << res.Mensagem;
  EXPECT_TRUE(r.cspNome.empty()) << "a card's CSP must not be reopened under Microsoft's";
}

TEST_F(LojaWindows, AssinaturaQueNaoConfereNuncaEhEntregue) {
  adicionar(certs().a1, MS_KEY_STORAGE_PROVIDER);
  // A signature that fails verification must produce neither OK nor any Dados.
  r.estragar = true;
  const ResultadoAcao res = assinarCom(certs().a1);
  EXPECT_FALSE(res.OK);
  EXPECT_FALSE(res.Dados.has_value());
}

// Every row of the Windows table, raised at each point of the store that can fail with it.
struct CasoCodigo {
  std::uint32_t codigo;
  const char* nome;
  const char* resposta;  ///< the answer's "codigo"
};
// Each row pairs a Windows code with the answer's "codigo" it must produce; the message must equal
// classificarErroWindows' second field.
const CasoCodigo kCodigos[] = {
    {0x000004C7, "ERROR_CANCELLED", "recusado"},
    {0x800704C7, "HRESULT_FROM_WIN32(ERROR_CANCELLED)", "recusado"},
    {0x80090036, "NTE_USER_CANCELLED", "recusado"},
    {0x8010006E, "SCARD_W_CANCELLED_BY_USER", "recusado"},
    {0x8009000D, "NTE_NO_KEY", "chave_ausente"},
    {0x80090016, "NTE_BAD_KEYSET", "chave_ausente"},
    {0x80092004, "CRYPT_E_NOT_FOUND", "chave_ausente"},
    {0x8010000A, "SCARD_E_TIMEOUT", "tempo"},
    {0x8010000C, "SCARD_E_NO_SMARTCARD", "token_ausente"},
    {0x80100017, "SCARD_E_READER_UNAVAILABLE", "token_ausente"},
    {0x8010001D, "SCARD_E_NO_SERVICE", "token_ausente"},
    {0x8010002E, "SCARD_E_NO_READERS_AVAILABLE", "token_ausente"},
    {0x80100066, "SCARD_W_UNRESPONSIVE_CARD", "token_ausente"},
    {0x80100067, "SCARD_W_UNPOWERED_CARD", "token_ausente"},
    {0x80100069, "SCARD_W_REMOVED_CARD", "token_ausente"},
    {0x8010006B, "SCARD_W_WRONG_CHV", "pin_incorreto"},
    {0x8010006C, "SCARD_W_CHV_BLOCKED", "pin_bloqueado"},
};

enum class Onde { Adquirir, Ncrypt, Csp };

// 17 codes times 3 failure points gives 51 runs, each from a fresh store.
TEST_F(LojaWindows, CadaCodigoDoWindowsChegaASuaResposta) {
  for (const CasoCodigo& caso : kCodigos) {
    for (Onde onde : {Onde::Adquirir, Onde::Ncrypt, Onde::Csp}) {
      SCOPED_TRACE(std::string(caso.nome) + " em " +
                   (onde == Onde::Adquirir ? "CryptAcquireCertificatePrivateKey"
                                           : onde == Onde::Ncrypt ? "NCryptSignHash" : "CryptSignHash"));
      TearDown();
      SetUp();
      // Provider type 0 gives a CNG key for the acquisition and NCryptSignHash cases;
      // PROV_RSA_FULL sends signing through CryptSignHash.
      adicionar(certs().a3, L"Fornecedor de Cartão", onde == Onde::Csp ? PROV_RSA_FULL : 0);
      r.chave = certs().a3.chave.get();
      r.especie = onde == Onde::Csp ? AT_SIGNATURE : CERT_NCRYPT_KEY_SPEC;
      if (onde == Onde::Adquirir) r.erroAdquirir = caso.codigo;
      if (onde == Onde::Ncrypt) r.erroNcrypt = static_cast<SECURITY_STATUS>(caso.codigo);
      if (onde == Onde::Csp) r.erroCspAssinar = caso.codigo;

      const ResultadoAcao res = assinarCom(certs().a3);
      EXPECT_FALSE(res.OK);
      EXPECT_EQ(res.Codigo, caso.resposta);
      EXPECT_EQ(res.Mensagem, classificarErroWindows(caso.codigo).second);
      // Keys must be released even when the failure comes after acquisition.
      EXPECT_EQ(r.liberados, r.abertos);
    }
  }
}

TEST_F(LojaWindows, CodigoForaDaTabelaDizOQueOWindowsDisse) {
  adicionar(certs().a3, L"Fornecedor de Cartão");
  r.chave = certs().a3.chave.get();
  // NTE_BAD_DATA is not in the table, so the answer is the generic "assinatura", with a message
  // naming the call and the code in hex, 0x80090005.
  r.erroNcrypt = NTE_BAD_DATA;
  const ResultadoAcao res = assinarCom(certs().a3);
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Codigo, "assinatura");
  EXPECT_NE(res.Mensagem.find("NCryptSignHash"), std::string::npos) << res.Mensagem;
  EXPECT_NE(res.Mensagem.find("0x80090005"), std::string::npos) << res.Mensagem;
}

}  // namespace
}  // namespace kov::teste
