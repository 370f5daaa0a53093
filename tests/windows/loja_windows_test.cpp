// The Windows store over a scripted stand-in of the calls that can fail with a code of
// their own (Wine cannot make a card fail): listing from a memory store, the CNG and CSP
// signing paths, and every Windows code of the classification table reaching its answer
// through the store, the service and the answer.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apoio/fabrica_certificados.h"
#include "certstore/windows/win_store.h"
#include "comum/b64.h"
#include "comum/json_escritor.h"
#include "comum/utf16.h"
#include "loja/loja_chaveiro.h"
#include "servico/assinatura.h"
#include "servico/classificacao.h"
#include "servico/listagem.h"

namespace kov::teste {
namespace {

using certstore::windows::Functions;

// What the next calls answer, and what they were asked. Reset by the fixture.
struct Roteiro {
  HCERTSTORE my = nullptr;
  DWORD erroAdquirir = 0;                  ///< != 0: CryptAcquireCertificatePrivateKey fails with it
  DWORD especie = CERT_NCRYPT_KEY_SPEC;    ///< the key kind it hands out
  SECURITY_STATUS erroNcrypt = ERROR_SUCCESS;
  DWORD erroCspAssinar = 0;
  EVP_PKEY* chave = nullptr;               ///< signs for the fake CNG and CSP calls
  bool estragar = false;                   ///< hand out a signature with one bit flipped
  // Records.
  std::wstring paddingAlg;
  DWORD flagsNcrypt = 0;
  std::wstring cspNome, cspConteiner;
  DWORD cspTipo = 0;
  ALG_ID hashAlg = 0;
  DWORD flagsAdquirir = 0;
  HWND janela = nullptr;  ///< the window handed with CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG
  int liberados = 0, abertos = 0;
};
Roteiro r;

Bytes assinaturaFalsa(const BYTE* digest, DWORD n) {
  Bytes s = assinarDigest(r.chave, BytesVista(digest, n));
  if (r.estragar && !s.empty()) s[s.size() / 2] ^= 1;
  return s;
}

HCERTSTORE WINAPI abrirMy() { return ::CertDuplicateStore(r.my); }

BOOL WINAPI adquirir(PCCERT_CONTEXT, DWORD flags, void* parametros, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* chave,
                     DWORD* especie, BOOL* liberar) {
  r.flagsAdquirir = flags;
  if ((flags & CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG) != 0) r.janela = *static_cast<HWND*>(parametros);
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
  r.paddingAlg = static_cast<BCRYPT_PKCS1_PADDING_INFO*>(enchimento)->pszAlgId;
  if (r.erroNcrypt != ERROR_SUCCESS) return r.erroNcrypt;
  const Bytes s = assinaturaFalsa(digest, n);
  *escrito = static_cast<DWORD>(s.size());
  if (saida != nullptr) {
    if (tamanho < s.size()) return NTE_BUFFER_TOO_SMALL;
    std::copy(s.begin(), s.end(), saida);
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS WINAPI ncryptLiberar(NCRYPT_HANDLE) {
  ++r.liberados;
  return ERROR_SUCCESS;
}

BOOL WINAPI cspAdquirir(HCRYPTPROV* p, LPCWSTR conteiner, LPCWSTR nome, DWORD tipo, DWORD) {
  r.cspConteiner = conteiner != nullptr ? conteiner : L"";
  r.cspNome = nome != nullptr ? nome : L"";
  r.cspTipo = tipo;
  *p = 0x5678;
  ++r.abertos;
  return TRUE;
}

Bytes hashAtual;
BOOL WINAPI cspCriarHash(HCRYPTPROV, ALG_ID alg, HCRYPTKEY, DWORD, HCRYPTHASH* h) {
  r.hashAlg = alg;
  *h = 0x9abc;
  return TRUE;
}
BOOL WINAPI cspDefinirHash(HCRYPTHASH, DWORD, const BYTE* dados, DWORD) {
  hashAtual.assign(dados, dados + 32);
  return TRUE;
}
BOOL WINAPI cspAssinar(HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE* saida, DWORD* n) {
  if (r.erroCspAssinar != 0) {
    ::SetLastError(r.erroCspAssinar);
    return FALSE;
  }
  Bytes s = assinaturaFalsa(hashAtual.data(), static_cast<DWORD>(hashAtual.size()));
  std::reverse(s.begin(), s.end());  // CryptoAPI's byte order
  if (saida != nullptr) std::copy(s.begin(), s.end(), saida);
  *n = static_cast<DWORD>(s.size());
  return TRUE;
}
BOOL WINAPI cspDestruirHash(HCRYPTHASH) { return TRUE; }
BOOL WINAPI cspLiberar(HCRYPTPROV, DWORD) {
  ++r.liberados;
  return TRUE;
}

const Functions kFalsas{abrirMy,        adquirir,     ncryptAssinar,  ncryptLiberar,   cspAdquirir,
                      cspCriarHash,   cspDefinirHash, cspAssinar,   cspDestruirHash, cspLiberar};

// Answers every dialog with the button `resposta`.
class ExecutorFixo final : public ExecutorDialogo {
 public:
  std::string resposta = "Assinar";
  RespostaDialogo mostrar(const std::string&, const std::string&, const std::vector<std::string>&,
                          const std::string&, const std::string&) override {
    return {resposta, true};
  }
  RespostaSegredo pedirSegredo(const std::string&, const std::string&) override { return {}; }
  bool disponivel() override { return true; }
};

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
  static const Certs c;
  return c;
}

class LojaWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    r = Roteiro{};
    r.my = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(r.my, nullptr);
    r.chave = certs().a1.chave.get();
  }
  void TearDown() override { ::CertCloseStore(r.my, 0); }

  // Puts `c` into the stand-in MY with a key of provider `provedor` (none when null).
  void adicionar(const CertTeste& c, const wchar_t* provedor, DWORD tipo = 0, bool duplicar = false) {
    PCCERT_CONTEXT ctx = nullptr;
    ASSERT_TRUE(::CertAddEncodedCertificateToStore(r.my, X509_ASN_ENCODING, c.der.data(),
                                                   static_cast<DWORD>(c.der.size()),
                                                   duplicar ? CERT_STORE_ADD_ALWAYS : CERT_STORE_ADD_NEW, &ctx));
    if (provedor != nullptr) {
      CRYPT_KEY_PROV_INFO info{};
      info.pwszContainerName = const_cast<LPWSTR>(L"conteiner-de-teste");
      info.pwszProvName = const_cast<LPWSTR>(provedor);
      info.dwProvType = tipo;
      info.dwKeySpec = tipo == 0 ? 0 : AT_SIGNATURE;
      ASSERT_TRUE(::CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    ::CertFreeCertificateContext(ctx);
  }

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
    vistos.emplace_back((*c)->cnSujeito(), tipoPorProvedor(p->ProviderName()));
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
  EXPECT_EQ(r.flagsAdquirir & CRYPT_ACQUIRE_SILENT_FLAG, 0u) << "Windows must be free to ask for the PIN";
  EXPECT_EQ(r.flagsAdquirir & CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG, 0u);
  EXPECT_EQ(r.flagsNcrypt, static_cast<DWORD>(BCRYPT_PAD_PKCS1));
  EXPECT_EQ(r.paddingAlg, std::wstring(BCRYPT_SHA256_ALGORITHM));
  EXPECT_EQ(r.liberados, r.abertos);
}

TEST_F(LojaWindows, PedidoDePinDoWindowsAbreSobreAJanelaDoNavegador) {
  adicionar(certs().a1, MS_KEY_STORAGE_PROVIDER);
  const ResultadoAcao res = assinarCom(certs().a1, 0x4242);
  ASSERT_TRUE(res.OK) << res.Mensagem;
  EXPECT_NE(r.flagsAdquirir & CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG, 0u);
  EXPECT_EQ(r.janela, reinterpret_cast<HWND>(0x4242));
}

TEST_F(LojaWindows, ChaveDeCspAntigoEhReabertaNoProvedorAesEAssinaturaConfere) {
  r.chave = certs().cspMs.chave.get();
  r.especie = AT_SIGNATURE;
  adicionar(certs().cspMs, MS_ENHANCED_PROV_W, PROV_RSA_FULL);
  const ResultadoAcao res = assinarCom(certs().cspMs);
  ASSERT_TRUE(res.OK) << res.Mensagem;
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

TEST_F(LojaWindows, CadaCodigoDoWindowsChegaASuaResposta) {
  for (const CasoCodigo& caso : kCodigos) {
    for (Onde onde : {Onde::Adquirir, Onde::Ncrypt, Onde::Csp}) {
      SCOPED_TRACE(std::string(caso.nome) + " em " +
                   (onde == Onde::Adquirir ? "CryptAcquireCertificatePrivateKey"
                                           : onde == Onde::Ncrypt ? "NCryptSignHash" : "CryptSignHash"));
      TearDown();
      SetUp();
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
      EXPECT_EQ(r.liberados, r.abertos);
    }
  }
}

TEST_F(LojaWindows, CodigoForaDaTabelaDizOQueOWindowsDisse) {
  adicionar(certs().a3, L"Fornecedor de Cartão");
  r.chave = certs().a3.chave.get();
  r.erroNcrypt = NTE_BAD_DATA;
  const ResultadoAcao res = assinarCom(certs().a3);
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Codigo, "assinatura");
  EXPECT_NE(res.Mensagem.find("NCryptSignHash"), std::string::npos) << res.Mensagem;
  EXPECT_NE(res.Mensagem.find("0x80090005"), std::string::npos) << res.Mensagem;
}

}  // namespace
}  // namespace kov::teste
