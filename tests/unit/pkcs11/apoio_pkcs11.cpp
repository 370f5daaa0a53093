/*
 * Sets up PKCS#11 and NSS test fixtures by running external tools and making direct module calls,
 * and adds a scripted secret dialog and a signature check. PastaTemp owns a unique temporary
 * directory and removes it with everything in it when destroyed. SoftHSM and BancoNSS each keep
 * such a directory for their configuration, password and transfer files. The SoftHSM constructor
 * points SOFTHSM2_CONF at its own config, so every later softhsm2-util run and module load in the
 * process reads it. Any failure aborts the process with a message on stderr, so no helper here
 * returns an error.
 */
#include "apoio_pkcs11.h"

#include <fcntl.h>
#include <p11-kit/p11-kit.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace kov::teste {
namespace {

// Never returns: the message goes to stderr and the process aborts.
[[noreturn]] void abortar(const std::string& m) {
  std::fprintf(stderr, "apoio_pkcs11: %s\n", m.c_str());
  std::abort();
}

// Failure is detected only through the stream state after the write, so a file that cannot be
// opened also ends here.
void gravar(const std::filesystem::path& p, BytesVista b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) abortar("cannot write " + p.string());
}

// A non-zero status aborts with the tool's name, the status and its captured output.
void rodar(const std::vector<std::string>& argv) {
  std::string saida;
  if (int st = executar(argv, &saida); st != 0) abortar(argv[0] + " exited " + std::to_string(st) + ": " + saida);
}

// BN_bn2bin writes unsigned big-endian bytes of minimal length, so leading zero bytes are dropped;
// a 32-byte value whose first byte is 0x00 comes back as 31 bytes. The BIGNUM is cleared before it
// is freed.
Bytes bn(EVP_PKEY* k, const char* nome) {
  BIGNUM* v = nullptr;
  if (EVP_PKEY_get_bn_param(k, nome, &v) != 1) abortar(std::string("key parameter ") + nome);
  Bytes b(static_cast<std::size_t>(BN_num_bytes(v)));
  BN_bn2bin(v, b.data());
  BN_clear_free(v);
  return b;
}

// Any value other than CKR_OK aborts with the operation's name and the numeric return value.
void ok(CK_RV rv, const char* o) {
  if (rv != CKR_OK) abortar(std::string(o) + " failed: " + std::to_string(rv));
}

}  // namespace

// mkdtemp replaces the XXXXXX in the string's own buffer, so afterwards modelo holds the path it
// created.
PastaTemp::PastaTemp() {
  std::string modelo = (std::filesystem::temp_directory_path() / "kov-p11-XXXXXX").string();
  if (mkdtemp(modelo.data()) == nullptr) abortar("mkdtemp");
  p_ = modelo;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
PastaTemp::~PastaTemp() {
  std::error_code ec;
  std::filesystem::remove_all(p_, ec);
}

// The token directory is created first, then the config that names it. setenv overwrites any
// SOFTHSM2_CONF already set, for the whole process.
SoftHSM::SoftHSM() {
  std::filesystem::create_directories(pastaTokens());
  auto conf = pasta_.caminho() / "softhsm2.conf";
  std::ofstream(conf) << "directories.tokendir = " << pastaTokens().string()
                      << "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

// --free places the token in a free slot, and pin becomes the user PIN that importar later logs in
// with.
void SoftHSM::novoToken(const std::string& rotulo, const std::string& pin) {
  rodar({"softhsm2-util", "--init-token", "--free", "--label", rotulo, "--pin", pin, "--so-pin", "87654321"});
}

void SoftHSM::importar(const std::string& rotulo, const std::string& pin, const CertTeste& c, const Bytes& id,
                       bool comChave) {
  importarVarios(rotulo, pin, {{c, id}}, comChave);
}

// Loads the module directly, finds the slot whose token label equals rotulo, and logs in as the
// user. It then creates one certificate object per item, plus a private key when comChave is set,
// both with the same CKA_ID.
void SoftHSM::importarVarios(const std::string& rotulo, const std::string& pin,
                             const std::vector<std::pair<CertTeste, Bytes>>& itens, bool comChave) {
  CK_FUNCTION_LIST* f = p11_kit_module_load(kSoftHSM, 0);
  if (f == nullptr) abortar("load softhsm");
  ok(p11_kit_module_initialize(f), "initialize");
  CK_ULONG n = 0;
  // Two calls: the first gets the count and the second fills the vector.
  ok(f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
  std::vector<CK_SLOT_ID> slots(n);
  ok(f->C_GetSlotList(CK_TRUE, slots.data(), &n), "C_GetSlotList");
  CK_SLOT_ID alvo = 0;
  bool achou = false;
  for (CK_SLOT_ID s : slots) {
    CK_TOKEN_INFO ti{};
    if (f->C_GetTokenInfo(s, &ti) != CKR_OK) continue;
    // Labels are fixed-width and padded with spaces, so trailing spaces are stripped before
    // comparing. If several tokens match, the last slot wins.
    std::string l(reinterpret_cast<char*>(ti.label), sizeof ti.label);
    l.erase(l.find_last_not_of(' ') + 1);
    if (l == rotulo) {
      alvo = s;
      achou = true;
    }
  }
  if (!achou) abortar("token " + rotulo + " not found");
  CK_SESSION_HANDLE h;
  ok(f->C_OpenSession(alvo, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), "C_OpenSession");
  ok(f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size()),
     "C_Login");
  CK_BBOOL sim = CK_TRUE;
  for (const auto& [c, id] : itens) {
    CK_OBJECT_CLASS classeCert = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE tipo = CKC_X_509;
    X509_NAME* nome = X509_get_subject_name(c.cert->ObjetoX509());
    unsigned char* sujeito = nullptr;
    // OpenSSL allocates the subject's DER, which is freed once the certificate object exists.
    int lenSujeito = i2d_X509_NAME(nome, &sujeito);
    // A local copy gives the attribute template a non-const buffer.
    Bytes idc = id;
    CK_ATTRIBUTE tc[] = {
        {CKA_CLASS, &classeCert, sizeof classeCert},
        {CKA_CERTIFICATE_TYPE, &tipo, sizeof tipo},
        {CKA_TOKEN, &sim, sizeof sim},
        {CKA_VALUE, const_cast<std::uint8_t*>(c.der.data()), c.der.size()},
        {CKA_SUBJECT, sujeito, static_cast<CK_ULONG>(lenSujeito)},
        {CKA_ID, idc.data(), idc.size()},
    };
    CK_OBJECT_HANDLE o;
    ok(f->C_CreateObject(h, tc, 6, &o), "C_CreateObject(cert)");
    OPENSSL_free(sujeito);
    // Without comChave only certificates are created, which gives tokens whose certificate has no
    // private key.
    if (!comChave) continue;
    CK_OBJECT_CLASS classeChave = CKO_PRIVATE_KEY;
    EVP_PKEY* k = c.chave.get();
    // RSA keys are sent with all their CRT components. Any other key is treated as EC.
    if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) {
      CK_KEY_TYPE kt = CKK_RSA;
      Bytes nn = bn(k, OSSL_PKEY_PARAM_RSA_N), e = bn(k, OSSL_PKEY_PARAM_RSA_E), d = bn(k, OSSL_PKEY_PARAM_RSA_D),
            p = bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1), q = bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2),
            dp = bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2),
            qi = bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
      CK_ATTRIBUTE tk[] = {
          {CKA_CLASS, &classeChave, sizeof classeChave}, {CKA_KEY_TYPE, &kt, sizeof kt},
          {CKA_TOKEN, &sim, sizeof sim},                 {CKA_PRIVATE, &sim, sizeof sim},
          {CKA_SENSITIVE, &sim, sizeof sim},             {CKA_SIGN, &sim, sizeof sim},
          {CKA_ID, idc.data(), idc.size()},              {CKA_MODULUS, nn.data(), nn.size()},
          {CKA_PUBLIC_EXPONENT, e.data(), e.size()},     {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
          {CKA_PRIME_1, p.data(), p.size()},             {CKA_PRIME_2, q.data(), q.size()},
          {CKA_EXPONENT_1, dp.data(), dp.size()},        {CKA_EXPONENT_2, dq.data(), dq.size()},
          {CKA_COEFFICIENT, qi.data(), qi.size()},
      };
      ok(f->C_CreateObject(h, tk, sizeof tk / sizeof tk[0], &o), "C_CreateObject(rsa key)");
    } else {
      CK_KEY_TYPE kt = CKK_EC;
      static const std::uint8_t p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
      Bytes priv = bn(k, OSSL_PKEY_PARAM_PRIV_KEY);
      // bn dropped leading zeros, so the scalar is padded on the left back to 32 bytes; a 31-byte
      // value gets one zero in front.
      priv.insert(priv.begin(), 32 - priv.size(), 0);
      CK_ATTRIBUTE tk[] = {
          {CKA_CLASS, &classeChave, sizeof classeChave},
          {CKA_KEY_TYPE, &kt, sizeof kt},
          {CKA_TOKEN, &sim, sizeof sim},
          {CKA_PRIVATE, &sim, sizeof sim},
          {CKA_SIGN, &sim, sizeof sim},
          {CKA_ID, idc.data(), idc.size()},
          {CKA_EC_PARAMS, const_cast<std::uint8_t*>(p256), sizeof p256},
          {CKA_VALUE, priv.data(), priv.size()},
      };
      ok(f->C_CreateObject(h, tk, sizeof tk / sizeof tk[0], &o), "C_CreateObject(ec key)");
    }
  }
  // Reached only on success, since every earlier failure aborts.
  f->C_Logout(h);
  f->C_CloseSession(h);
  p11_kit_module_finalize(f);
  p11_kit_module_release(f);
}

// The password file is written first because certutil -f reads it; an empty password uses
// --empty-password instead. importarIdentidade reads senha.txt again later.
BancoNSS::BancoNSS(const std::string& senha) : senha_(senha) {
  auto arq = pasta_.caminho() / "senha.txt";
  std::ofstream(arq) << senha << "\n";
  if (senha.empty()) {
    rodar({"certutil", "-N", "-d", "sql:" + pasta(), "--empty-password"});
  } else {
    rodar({"certutil", "-N", "-d", "sql:" + pasta(), "-f", arq.string()});
  }
}

void BancoNSS::importarIdentidade(const CertTeste& c, const std::string& apelido) {
  X509* x = c.cert->ObjetoX509();
  // The PKCS#12 is protected with the fixed password "p12", which is written to p12.txt for
  // pk12util -w. The -k option gives the database password from senha.txt.
  PKCS12* p12 = PKCS12_create("p12", apelido.c_str(), c.chave.get(), x, nullptr, 0, 0, 0, 0, 0);
  if (p12 == nullptr) abortar("PKCS12_create");
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  auto arq = pasta_.caminho() / (apelido + ".p12");
  gravar(arq, BytesVista(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  auto senhaP12 = pasta_.caminho() / "p12.txt";
  std::ofstream(senhaP12) << "p12\n";
  rodar({"pk12util", "-i", arq.string(), "-d", "sql:" + pasta(), "-w", senhaP12.string(), "-k",
         (pasta_.caminho() / "senha.txt").string()});
  // The .p12 file is removed once it has been imported, so only the database keeps the key.
  std::filesystem::remove(arq);
}

void BancoNSS::importarCertificado(const CertTeste& c, const std::string& apelido, const std::string& confianca) {
  auto arq = pasta_.caminho() / (apelido + ".der");
  gravar(arq, c.der);
  // confianca is passed unchanged as certutil's -t trust string.
  rodar({"certutil", "-A", "-d", "sql:" + pasta(), "-n", apelido, "-t", confianca, "-i", arq.string()});
  std::filesystem::remove(arq);
}

// Every request is recorded. Answers are taken from the front of the queue, and once it is empty a
// default-constructed RespostaSegredo is returned. The PIN is copied into valor one character at a
// time.
RespostaSegredo DialogoFalso::PedirSegredo(const std::string& titulo, const std::string& texto) {
  pedidos.emplace_back(titulo, texto);
  RespostaSegredo r;
  if (respostas.empty()) return r;
  Resposta a = respostas.front();
  respostas.pop_front();
  r.estado = a.estado;
  for (char ch : a.pin) r.valor.acrescentar(ch);
  return r;
}

namespace {
// Logs "fecha" with the dialog's current state when destroyed, so tests can see when the notice
// closed relative to other events.
class AvisoFalso final : public AvisoAberto {
 public:
  explicit AvisoFalso(DialogoFalso& d) : d_(d) {}
  ~AvisoFalso() override { d_.avisos.push_back("fecha " + d_.estado()); }

 private:
  DialogoFalso& d_;
};
}  // namespace

// Logs "abre" with the title, text and current state, then returns a handle whose destruction logs
// the close.
std::unique_ptr<AvisoAberto> DialogoFalso::AbrirAviso(const std::string& titulo, const std::string& texto) {
  avisos.push_back("abre " + titulo + "|" + texto + " " + estado());
  return std::make_unique<AvisoFalso>(*this);
}

// Checks a signature over a precomputed digest with SHA-256 as the declared hash, setting PKCS#1
// v1.5 padding only for RSA keys. Any failed step gives false, and the context is freed in every
// case.
bool verificar(EVP_PKEY* pub, BytesVista digest, BytesVista assinatura) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  bool bom = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
             (EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
             EVP_PKEY_verify(ctx, assinatura.data(), assinatura.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return bom;
}

}  // namespace kov::teste
