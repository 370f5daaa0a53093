// A small PKCS#11 module that behaves like the cards and USB tokens people really have:
// keys that want the PIN again for every signature, PIN pads, try counters that lock,
// cards pulled out mid-batch, picky signature buffers, and middleware that hangs. It
// answers what NSS asks of a module it registers, so modutil can add it to a database.
//
// It reads "<its own file name>.conf" at C_Initialize, so each copy of the library in a
// test folder is a module of its own. Lines are "name=value"; '#' starts a comment:
//   registro=FILE            every call received, one line each ("C_Login 2", "C_Sign")
//   rotulo=TEXT  serie=TEXT  token label and serial number
//   identidade=CERT KEY ID   DER certificate file, DER private key file, CKA_ID in hex
//   presenca=FILE            the token is in the slot only while FILE exists; a serial
//                            written in it replaces `serie` (another card in the slot)
//   pin=TEXT                 the user PIN; pin_min / pin_max bound its length
//   so_digitos=1             a PIN with anything but digits is CKR_PIN_INVALID
//   tentativas=N restantes=N try counter (flags COUNT_LOW, FINAL_TRY, LOCKED follow it)
//   sempre_autenticar=1      keys carry CKA_ALWAYS_AUTHENTICATE
//   teclado=ok|cancelar|errado, teclado_ms=N   PIN pad: C_Login with a NULL PIN
//   ja_logado=1              the token is logged in already (another program did it)
//   retirar_apos=N           after N signatures the card is gone: CKR_DEVICE_REMOVED
//   retirar_em=FUNCAO        the card is gone as soon as the first call of FUNCAO
//                            (C_GetSessionInfo, C_Login, ...) has returned
//   erro_retirado=N          what calls on the gone card's sessions return instead of
//                            CKR_DEVICE_REMOVED (decimal or 0x hex), as real reader
//                            stacks answer CKR_GENERAL_ERROR or CKR_DEVICE_ERROR
//   buffer_exato=1           C_Sign wants the length query before it fills a buffer
//   dormir_C_Initialize / dormir_C_GetSlotList / dormir_C_FindObjects / dormir_C_Sign /
//   dormir_C_OpenSession / dormir_C_GetSessionInfo / dormir_C_Login
//                            =N milliseconds at each such call, or -1 for ever
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace {

using Bytes = std::vector<unsigned char>;

struct Identidade {
  Bytes cert;
  Bytes id;
  Bytes modulo;
  EVP_PKEY* chave = nullptr;
};

struct Sessao {
  std::string serie;  // card the session was opened on
  std::vector<CK_OBJECT_HANDLE> achados;
  std::size_t proximo = 0;
  bool buscando = false;
  CK_OBJECT_HANDLE chaveAssinando = 0;  // 0: no signing operation
  bool contextoLogado = false;
  bool tamanhoPerguntado = false;
};

struct Config {
  std::string registro, rotulo = "Cartao Teste", serie = "0001", presenca, pin = "1234", teclado, retirarEm;
  CK_RV erroRetirado = CKR_DEVICE_REMOVED;
  int pinMin = 4, pinMax = 16, tentativas = 3, restantes = -1, tecladoMs = 0, retirarApos = -1;
  bool soDigitos = false, sempreAutenticar = false, jaLogado = false, bufferExato = false;
  std::map<std::string, long> dormir;
};

std::mutex gMutex;
Config gConf;
std::vector<Identidade> gIds;
std::map<CK_SESSION_HANDLE, Sessao> gSessoes;
CK_SESSION_HANDLE gProxima = 1;
bool gIniciado = false;
bool gLogado = false;
int gAssinaturas = 0;
bool gRetirado = false;

void registrar(const std::string& linha) {
  if (gConf.registro.empty()) return;
  int fd = ::open(gConf.registro.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = linha + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

// Sleeps outside the lock, as a module stuck talking to its reader would.
void talvezDormir(const char* funcao) {
  auto it = gConf.dormir.find(funcao);
  if (it == gConf.dormir.end()) return;
  if (it->second < 0) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(it->second));
}

Bytes lerArquivo(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes deHex(const std::string& h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::string caminhoConfig() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&caminhoConfig), &info) == 0 || info.dli_fname == nullptr) return "";
  return std::string(info.dli_fname) + ".conf";
}

bool lerConfig() {
  std::ifstream f(caminhoConfig());
  if (!f) return false;
  gConf = Config{};
  gIds.clear();
  std::string linha;
  while (std::getline(f, linha)) {
    if (linha.empty() || linha[0] == '#') continue;
    auto eq = linha.find('=');
    if (eq == std::string::npos) continue;
    std::string k = linha.substr(0, eq), v = linha.substr(eq + 1);
    if (k == "registro") gConf.registro = v;
    else if (k == "rotulo") gConf.rotulo = v;
    else if (k == "serie") gConf.serie = v;
    else if (k == "presenca") gConf.presenca = v;
    else if (k == "pin") gConf.pin = v;
    else if (k == "pin_min") gConf.pinMin = std::stoi(v);
    else if (k == "pin_max") gConf.pinMax = std::stoi(v);
    else if (k == "so_digitos") gConf.soDigitos = v == "1";
    else if (k == "tentativas") gConf.tentativas = std::stoi(v);
    else if (k == "restantes") gConf.restantes = std::stoi(v);
    else if (k == "sempre_autenticar") gConf.sempreAutenticar = v == "1";
    else if (k == "teclado") gConf.teclado = v;
    else if (k == "teclado_ms") gConf.tecladoMs = std::stoi(v);
    else if (k == "ja_logado") gConf.jaLogado = v == "1";
    else if (k == "retirar_apos") gConf.retirarApos = std::stoi(v);
    else if (k == "buffer_exato") gConf.bufferExato = v == "1";
    else if (k == "retirar_em") gConf.retirarEm = v;
    else if (k == "erro_retirado") gConf.erroRetirado = std::stoul(v, nullptr, 0);
    else if (k.starts_with("dormir_")) gConf.dormir[k.substr(7)] = std::stol(v);
    else if (k == "identidade") {
      std::istringstream s(v);
      std::string cert, chave, id;
      s >> cert >> chave >> id;
      Identidade i;
      i.cert = lerArquivo(cert);
      Bytes der = lerArquivo(chave);
      const unsigned char* p = der.data();
      i.chave = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
      i.id = deHex(id);
      if (i.chave != nullptr) {
        BIGNUM* n = nullptr;
        if (EVP_PKEY_get_bn_param(i.chave, "n", &n) == 1) {
          i.modulo.resize(static_cast<std::size_t>(BN_num_bytes(n)));
          BN_bn2bin(n, i.modulo.data());
          BN_free(n);
        }
      }
      gIds.push_back(std::move(i));
    }
  }
  if (gConf.restantes < 0) gConf.restantes = gConf.tentativas;
  gLogado = gConf.jaLogado;
  return true;
}

// The serial of the card in the slot, or "" when the slot is empty.
std::string cartaoPresente() {
  if (gRetirado) return "";
  if (gConf.presenca.empty()) return gConf.serie;
  std::ifstream f(gConf.presenca);
  if (!f) return "";
  std::string s;
  std::getline(f, s);
  return s.empty() ? gConf.serie : s;
}

// The card leaves the slot once `funcao` has run, when so configured (gMutex held).
void talvezRetirar(const char* funcao) {
  if (!gConf.retirarEm.empty() && gConf.retirarEm == funcao) gRetirado = true;
}

// Whatever a function returns, the card may leave right after it (gMutex held).
struct RetirarNaSaida {
  const char* funcao;
  ~RetirarNaSaida() { talvezRetirar(funcao); }
};

void preencher(unsigned char* campo, std::size_t n, const std::string& v) {
  std::memset(campo, ' ', n);
  std::memcpy(campo, v.data(), std::min(n, v.size()));
}

// Handles: certificate of identity i is 2i+1, its key 2i+2.
bool ehChave(CK_OBJECT_HANDLE h) { return h >= 1 && h <= 2 * gIds.size() && h % 2 == 0; }
Identidade* identidadeDe(CK_OBJECT_HANDLE h) {
  if (h < 1 || h > 2 * gIds.size()) return nullptr;
  return &gIds[(h - 1) / 2];
}

// The session, if the card it was opened on is still there.
CK_RV sessao(CK_SESSION_HANDLE h, Sessao*& s) {
  if (!gIniciado) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto it = gSessoes.find(h);
  if (it == gSessoes.end()) return CKR_SESSION_HANDLE_INVALID;
  if (cartaoPresente() != it->second.serie) return gConf.erroRetirado;
  s = &it->second;
  return CKR_OK;
}

CK_FLAGS flagsDoToken() {
  CK_FLAGS f = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_RNG;
  if (!gConf.teclado.empty()) f |= CKF_PROTECTED_AUTHENTICATION_PATH;
  if (gConf.restantes <= 0) {
    f |= CKF_USER_PIN_LOCKED;
  } else if (gConf.restantes == 1) {
    f |= CKF_USER_PIN_FINAL_TRY;
  } else if (gConf.restantes < gConf.tentativas) {
    f |= CKF_USER_PIN_COUNT_LOW;
  }
  return f;
}

CK_RV conferirPin(const std::string& pin) {
  if (gConf.restantes <= 0) return CKR_PIN_LOCKED;
  if (static_cast<int>(pin.size()) < gConf.pinMin || static_cast<int>(pin.size()) > gConf.pinMax) return CKR_PIN_LEN_RANGE;
  if (gConf.soDigitos && pin.find_first_not_of("0123456789") != std::string::npos) return CKR_PIN_INVALID;
  if (pin != gConf.pin) {
    --gConf.restantes;
    return CKR_PIN_INCORRECT;
  }
  gConf.restantes = gConf.tentativas;
  return CKR_OK;
}

CK_FUNCTION_LIST gFuncoes{};

}  // namespace

extern "C" {

CK_RV C_Initialize(void*) {
  // Read first so that the call reaches the log even when it is about to hang.
  std::lock_guard<std::mutex> l(gMutex);
  if (gIniciado) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (!lerConfig()) return CKR_GENERAL_ERROR;
  registrar("C_Initialize");
  gMutex.unlock();
  talvezDormir("C_Initialize");
  gMutex.lock();
  gIniciado = true;
  return CKR_OK;
}

CK_RV C_Finalize(void*) {
  std::lock_guard<std::mutex> l(gMutex);
  if (!gIniciado) return CKR_CRYPTOKI_NOT_INITIALIZED;
  registrar("C_Finalize");
  gIniciado = false;
  gSessoes.clear();
  for (auto& i : gIds) EVP_PKEY_free(i.chave);
  gIds.clear();
  return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO* info) {
  std::lock_guard<std::mutex> l(gMutex);
  if (!gIniciado) return CKR_CRYPTOKI_NOT_INITIALIZED;
  *info = CK_INFO{};
  info->cryptokiVersion = {2, 40};
  preencher(info->manufacturerID, sizeof info->manufacturerID, "KOV Testes");
  preencher(info->libraryDescription, sizeof info->libraryDescription, "Cartao de teste");
  return CKR_OK;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST** lista) {
  if (lista == nullptr) return CKR_ARGUMENTS_BAD;
  *lista = &gFuncoes;
  return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL comToken, CK_SLOT_ID* lista, CK_ULONG* n) {
  {
    std::lock_guard<std::mutex> l(gMutex);
    if (!gIniciado) return CKR_CRYPTOKI_NOT_INITIALIZED;
    registrar("C_GetSlotList");
  }
  talvezDormir("C_GetSlotList");
  std::lock_guard<std::mutex> l(gMutex);
  const CK_ULONG total = (comToken && cartaoPresente().empty()) ? 0 : 1;
  if (lista != nullptr) {
    if (*n < total) {
      *n = total;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (total == 1) lista[0] = 0;
  }
  *n = total;
  return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  std::lock_guard<std::mutex> l(gMutex);
  if (!gIniciado) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot != 0) return CKR_SLOT_ID_INVALID;
  *info = CK_SLOT_INFO{};
  preencher(info->slotDescription, sizeof info->slotDescription, "Leitor de teste");
  preencher(info->manufacturerID, sizeof info->manufacturerID, "KOV Testes");
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (cartaoPresente().empty() ? 0 : CKF_TOKEN_PRESENT);
  return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  std::lock_guard<std::mutex> l(gMutex);
  if (!gIniciado) return CKR_CRYPTOKI_NOT_INITIALIZED;
  registrar("C_GetTokenInfo");
  if (slot != 0) return CKR_SLOT_ID_INVALID;
  std::string serie = cartaoPresente();
  if (serie.empty()) return CKR_TOKEN_NOT_PRESENT;
  *info = CK_TOKEN_INFO{};
  preencher(info->label, sizeof info->label, gConf.rotulo);
  preencher(info->manufacturerID, sizeof info->manufacturerID, "KOV Testes");
  preencher(info->model, sizeof info->model, "Cartao");
  preencher(info->serialNumber, sizeof info->serialNumber, serie);
  info->flags = flagsDoToken();
  info->ulMaxPinLen = static_cast<CK_ULONG>(gConf.pinMax);
  info->ulMinPinLen = static_cast<CK_ULONG>(gConf.pinMin);
  return CKR_OK;
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* h) {
  {
    std::lock_guard<std::mutex> l(gMutex);
    if (!gIniciado) return CKR_CRYPTOKI_NOT_INITIALIZED;
    registrar("C_OpenSession");
  }
  talvezDormir("C_OpenSession");
  std::lock_guard<std::mutex> l(gMutex);
  RetirarNaSaida saida{"C_OpenSession"};
  if (slot != 0) return CKR_SLOT_ID_INVALID;
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  std::string serie = cartaoPresente();
  if (serie.empty()) return gRetirado ? gConf.erroRetirado : CKR_TOKEN_NOT_PRESENT;
  *h = gProxima++;
  gSessoes[*h].serie = serie;
  return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> l(gMutex);
  registrar("C_CloseSession");
  if (gSessoes.erase(h) == 0) return CKR_SESSION_HANDLE_INVALID;
  if (gSessoes.empty() && !gConf.jaLogado) gLogado = false;
  return CKR_OK;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> l(gMutex);
  if (!gIniciado) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot != 0) return CKR_SLOT_ID_INVALID;
  gSessoes.clear();
  if (!gConf.jaLogado) gLogado = false;
  return CKR_OK;
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info) {
  talvezDormir("C_GetSessionInfo");
  std::lock_guard<std::mutex> l(gMutex);
  RetirarNaSaida saida{"C_GetSessionInfo"};
  Sessao* s = nullptr;
  if (CK_RV r = sessao(h, s); r != CKR_OK) return r;
  *info = CK_SESSION_INFO{};
  info->slotID = 0;
  info->flags = CKF_SERIAL_SESSION;
  info->state = gLogado ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  return CKR_OK;
}

CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE tipo, unsigned char* pin, CK_ULONG n) {
  std::unique_lock<std::mutex> l(gMutex);
  registrar("C_Login " + std::to_string(tipo) + (pin == nullptr ? " teclado" : ""));
  l.unlock();
  talvezDormir("C_Login");
  l.lock();
  RetirarNaSaida saida{"C_Login"};
  Sessao* s = nullptr;
  if (CK_RV r = sessao(h, s); r != CKR_OK) return r;
  if (tipo != CKU_USER && tipo != CKU_CONTEXT_SPECIFIC) return CKR_USER_TYPE_INVALID;
  if (tipo == CKU_USER && gLogado) return CKR_USER_ALREADY_LOGGED_IN;
  if (tipo == CKU_CONTEXT_SPECIFIC && s->chaveAssinando == 0) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV r;
  if (pin == nullptr) {
    if (gConf.teclado.empty()) return CKR_ARGUMENTS_BAD;
    // The person types on the reader; the call waits for them.
    l.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(gConf.tecladoMs));
    l.lock();
    if (gConf.teclado == "cancelar") return CKR_FUNCTION_CANCELED;
    if (gConf.restantes <= 0) return CKR_PIN_LOCKED;
    r = CKR_OK;
    if (gConf.teclado == "errado") {
      --gConf.restantes;
      r = CKR_PIN_INCORRECT;
    }
  } else {
    r = conferirPin(std::string(reinterpret_cast<char*>(pin), n));
  }
  if (r != CKR_OK) return r;
  if (tipo == CKU_USER) {
    gLogado = true;
  } else {
    s->contextoLogado = true;
  }
  return CKR_OK;
}

CK_RV C_Logout(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> l(gMutex);
  registrar("C_Logout");
  Sessao* s = nullptr;
  if (CK_RV r = sessao(h, s); r != CKR_OK) return r;
  if (!gLogado) return CKR_USER_NOT_LOGGED_IN;
  if (!gConf.jaLogado) gLogado = false;
  return CKR_OK;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* modelo, CK_ULONG n) {
  std::lock_guard<std::mutex> l(gMutex);
  registrar("C_FindObjectsInit");
  RetirarNaSaida saida{"C_FindObjectsInit"};
  Sessao* s = nullptr;
  if (CK_RV r = sessao(h, s); r != CKR_OK) return r;
  if (s->buscando) return CKR_OPERATION_ACTIVE;
  s->achados.clear();
  s->proximo = 0;
  s->buscando = true;
  for (CK_OBJECT_HANDLE o = 1; o <= 2 * gIds.size(); ++o) {
    const Identidade& id = *identidadeDe(o);
    const CK_OBJECT_CLASS classe = ehChave(o) ? CKO_PRIVATE_KEY : CKO_CERTIFICATE;
    bool serve = true;
    for (CK_ULONG i = 0; i < n && serve; ++i) {
      const CK_ATTRIBUTE& a = modelo[i];
      if (a.type == CKA_CLASS) {
        serve = a.ulValueLen == sizeof classe && std::memcmp(a.pValue, &classe, sizeof classe) == 0;
      } else if (a.type == CKA_ID) {
        serve = a.ulValueLen == id.id.size() && (id.id.empty() || std::memcmp(a.pValue, id.id.data(), id.id.size()) == 0);
      } else {
        serve = false;
      }
    }
    if (serve) s->achados.push_back(o);
  }
  return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* lista, CK_ULONG max, CK_ULONG* n) {
  {
    std::lock_guard<std::mutex> l(gMutex);
    registrar("C_FindObjects");
  }
  talvezDormir("C_FindObjects");
  std::lock_guard<std::mutex> l(gMutex);
  Sessao* s = nullptr;
  if (CK_RV r = sessao(h, s); r != CKR_OK) return r;
  if (!s->buscando) return CKR_OPERATION_NOT_INITIALIZED;
  *n = 0;
  while (*n < max && s->proximo < s->achados.size()) lista[(*n)++] = s->achados[s->proximo++];
  return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> l(gMutex);
  Sessao* s = nullptr;
  if (CK_RV r = sessao(h, s); r != CKR_OK) return r;
  s->buscando = false;
  return CKR_OK;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* modelo, CK_ULONG n) {
  std::lock_guard<std::mutex> l(gMutex);
  Sessao* s = nullptr;
  if (CK_RV r = sessao(h, s); r != CKR_OK) return r;
  Identidade* id = identidadeDe(o);
  if (id == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const bool chave = ehChave(o);
  CK_RV resultado = CKR_OK;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_ATTRIBUTE& a = modelo[i];
    Bytes v;
    auto valor = [&v](const auto& x) {
      const auto* p = reinterpret_cast<const unsigned char*>(&x);
      v.assign(p, p + sizeof x);
    };
    bool tem = true;
    switch (a.type) {
      case CKA_CLASS: valor(static_cast<CK_OBJECT_CLASS>(chave ? CKO_PRIVATE_KEY : CKO_CERTIFICATE)); break;
      case CKA_ID: v = id->id; break;
      case CKA_TOKEN: valor(static_cast<CK_BBOOL>(CK_TRUE)); break;
      case CKA_VALUE: tem = !chave; v = id->cert; break;
      case CKA_CERTIFICATE_TYPE: tem = !chave; valor(static_cast<CK_CERTIFICATE_TYPE>(CKC_X_509)); break;
      case CKA_KEY_TYPE: tem = chave; valor(static_cast<CK_KEY_TYPE>(CKK_RSA)); break;
      case CKA_SIGN: tem = chave; valor(static_cast<CK_BBOOL>(CK_TRUE)); break;
      case CKA_PRIVATE: valor(static_cast<CK_BBOOL>(chave ? CK_TRUE : CK_FALSE)); break;
      case CKA_ALWAYS_AUTHENTICATE:
        tem = chave;
        valor(static_cast<CK_BBOOL>(gConf.sempreAutenticar ? CK_TRUE : CK_FALSE));
        break;
      case CKA_MODULUS: tem = chave; v = id->modulo; break;
      default: tem = false;
    }
    if (!tem) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      resultado = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (a.pValue == nullptr) {
      a.ulValueLen = v.size();
    } else if (a.ulValueLen < v.size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      resultado = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!v.empty()) std::memcpy(a.pValue, v.data(), v.size());
      a.ulValueLen = v.size();
    }
  }
  return resultado;
}

// What NSS asks of a module it registers (modutil -add): the one mechanism the card has.
CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* lista, CK_ULONG* n) {
  std::lock_guard<std::mutex> l(gMutex);
  if (!gIniciado) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot != 0) return CKR_SLOT_ID_INVALID;
  if (n == nullptr) return CKR_ARGUMENTS_BAD;
  if (lista != nullptr) {
    if (*n < 1) {
      *n = 1;
      return CKR_BUFFER_TOO_SMALL;
    }
    lista[0] = CKM_RSA_PKCS;
  }
  *n = 1;
  return CKR_OK;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE tipo, CK_MECHANISM_INFO* info) {
  std::lock_guard<std::mutex> l(gMutex);
  if (!gIniciado) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot != 0) return CKR_SLOT_ID_INVALID;
  if (tipo != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  *info = CK_MECHANISM_INFO{1024, 4096, CKF_HW | CKF_SIGN};
  return CKR_OK;
}

// NSS draws random bytes from every token it registers.
CK_RV C_SeedRandom(CK_SESSION_HANDLE, unsigned char*, CK_ULONG) { return CKR_RANDOM_SEED_NOT_SUPPORTED; }

CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, unsigned char* dados, CK_ULONG n) {
  std::lock_guard<std::mutex> l(gMutex);
  Sessao* s = nullptr;
  if (CK_RV r = sessao(h, s); r != CKR_OK) return r;
  if (n > 0 && (dados == nullptr || RAND_bytes(dados, static_cast<int>(n)) != 1)) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* mec, CK_OBJECT_HANDLE chave) {
  std::lock_guard<std::mutex> l(gMutex);
  registrar("C_SignInit");
  RetirarNaSaida saida{"C_SignInit"};
  Sessao* s = nullptr;
  if (CK_RV r = sessao(h, s); r != CKR_OK) return r;
  if (s->chaveAssinando != 0) return CKR_OPERATION_ACTIVE;
  if (mec == nullptr || mec->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  if (!ehChave(chave)) return CKR_KEY_HANDLE_INVALID;
  if (!gLogado) return CKR_USER_NOT_LOGGED_IN;
  s->chaveAssinando = chave;
  s->contextoLogado = false;
  s->tamanhoPerguntado = false;
  return CKR_OK;
}

CK_RV C_Sign(CK_SESSION_HANDLE h, unsigned char* dados, CK_ULONG n, unsigned char* assinatura, CK_ULONG* tamanho) {
  {
    std::lock_guard<std::mutex> l(gMutex);
    registrar(assinatura == nullptr ? "C_Sign tamanho" : "C_Sign");
  }
  talvezDormir("C_Sign");
  std::lock_guard<std::mutex> l(gMutex);
  Sessao* s = nullptr;
  if (CK_RV r = sessao(h, s); r != CKR_OK) return r;
  if (s->chaveAssinando == 0) return CKR_OPERATION_NOT_INITIALIZED;
  auto terminar = [s](CK_RV r) {
    s->chaveAssinando = 0;
    return r;
  };
  if (gConf.sempreAutenticar && !s->contextoLogado) return terminar(CKR_USER_NOT_LOGGED_IN);
  Identidade* id = identidadeDe(s->chaveAssinando);
  const CK_ULONG preciso = static_cast<CK_ULONG>(id->modulo.size());
  if (assinatura == nullptr) {
    s->tamanhoPerguntado = true;
    *tamanho = preciso;
    return CKR_OK;
  }
  if (*tamanho < preciso || (gConf.bufferExato && !s->tamanhoPerguntado)) {
    s->tamanhoPerguntado = true;
    *tamanho = preciso;
    return CKR_BUFFER_TOO_SMALL;  // the operation stays active
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(id->chave, nullptr);
  std::size_t feito = *tamanho;
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_sign(ctx, assinatura, &feito, dados, n) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return terminar(CKR_FUNCTION_FAILED);
  *tamanho = static_cast<CK_ULONG>(feito);
  ++gAssinaturas;
  if (gConf.retirarApos >= 0 && gAssinaturas >= gConf.retirarApos) gRetirado = true;
  return terminar(CKR_OK);
}

}  // extern "C"

namespace {

// A module left hanging is never finalised; its keys go when the process ends, before
// OpenSSL's own clean-up, so that leak checkers see nothing of ours left behind.
struct AoSair {
  ~AoSair() {
    if (!gMutex.try_lock()) return;
    for (auto& i : gIds) EVP_PKEY_free(i.chave);
    gIds.clear();
    gMutex.unlock();
  }
} gAoSair;

// Filled at load time; the functions the cards above never offer stay NULL.
struct Preencher {
  Preencher() {
    gFuncoes.version = {2, 40};
    gFuncoes.C_Initialize = C_Initialize;
    gFuncoes.C_Finalize = C_Finalize;
    gFuncoes.C_GetInfo = C_GetInfo;
    gFuncoes.C_GetFunctionList = C_GetFunctionList;
    gFuncoes.C_GetSlotList = C_GetSlotList;
    gFuncoes.C_GetSlotInfo = C_GetSlotInfo;
    gFuncoes.C_GetTokenInfo = C_GetTokenInfo;
    gFuncoes.C_OpenSession = C_OpenSession;
    gFuncoes.C_CloseSession = C_CloseSession;
    gFuncoes.C_GetSessionInfo = C_GetSessionInfo;
    gFuncoes.C_Login = C_Login;
    gFuncoes.C_Logout = C_Logout;
    gFuncoes.C_FindObjectsInit = C_FindObjectsInit;
    gFuncoes.C_FindObjects = C_FindObjects;
    gFuncoes.C_FindObjectsFinal = C_FindObjectsFinal;
    gFuncoes.C_GetAttributeValue = C_GetAttributeValue;
    gFuncoes.C_SignInit = C_SignInit;
    gFuncoes.C_Sign = C_Sign;
    gFuncoes.C_GetMechanismList = C_GetMechanismList;
    gFuncoes.C_GetMechanismInfo = C_GetMechanismInfo;
    gFuncoes.C_CloseAllSessions = C_CloseAllSessions;
    gFuncoes.C_SeedRandom = C_SeedRandom;
    gFuncoes.C_GenerateRandom = C_GenerateRandom;
  }
} gPreencher;

}  // namespace
