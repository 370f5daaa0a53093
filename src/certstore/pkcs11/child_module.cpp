// The store's side of a module out of the process: starting the child, the function list
// whose entries turn each call into a message, and reading the child's replies as
// untrusted input (nothing it claims is written past the caller's buffers).
#include "certstore/pkcs11/child_module.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <map>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "certstore/pkcs11/job.h"
#include "certstore/pkcs11/wire.h"

extern char** environ;

namespace certstore::pkcs11 {
namespace {

using wire::Call;

// Function lists are plain C: each child in use takes one of these places, and the entries
// of place I reach the child there.
constexpr int kPlaces = 64;
std::array<std::atomic<ChildModule*>, kPlaces> places{};

int takePlace(ChildModule* c) {
  for (int i = 0; i < kPlaces; ++i) {
    ChildModule* empty = nullptr;
    if (places[i].compare_exchange_strong(empty, c)) return i;
  }
  return -1;
}

CK_RV exchange(int place, Call what, wire::Writer& w, std::vector<std::uint8_t>& reply) {
  ChildModule* c = places[place].load();
  if (c == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  w.body().insert(w.body().begin(), static_cast<std::uint8_t>(what));
  return c->call(static_cast<std::uint8_t>(what), w.body(), reply);
}

// Reads the reply's return code; the rest is read by the caller, then `done` checks that
// the reply held exactly that.
struct Reply {
  std::vector<std::uint8_t> body;
  wire::Reader r{std::span<const std::uint8_t>{}};
  CK_RV rv = CKR_OK;
};

// A reply that does not say what the call asked for ends the child.
CK_RV invalid(int place) {
  if (ChildModule* c = places[place].load()) c->stop("resposta inválida do processo do módulo");
  return CKR_DEVICE_ERROR;
}

template <int I>
struct Entries {
  // Sends `w` and reads the reply (kept in `b`) up to its return code `rv`; false, with
  // `rv` the code to give the caller, when the child did not answer.
  static bool ask(Call what, wire::Writer& w, std::vector<std::uint8_t>& b, wire::Reader& r, CK_RV& rv) {
    rv = exchange(I, what, w, b);
    if (rv != CKR_OK) return false;
    r = wire::Reader(b);
    rv = r.u64();
    return true;
  }
  static CK_RV simple(Call what, wire::Writer& w) {
    std::vector<std::uint8_t> b;
    wire::Reader r{{}};
    CK_RV rv;
    if (!ask(what, w, b, r, rv)) return rv;
    return r.complete() ? rv : invalid(I);
  }
  template <class T>
  static CK_RV structure(Call what, wire::Writer& w, T* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<std::uint8_t> b;
    wire::Reader r{{}};
    CK_RV rv;
    if (!ask(what, w, b, r, rv)) return rv;
    T v{};
    if (!r.raw(v) || !r.complete()) return invalid(I);
    if (rv == CKR_OK) *out = v;
    return rv;
  }

  static CK_RV Initialize(void* a) {
    wire::Writer w;
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(a);
    const char* reserved = args ? static_cast<const char*>(args->pReserved) : nullptr;
    w.u8(reserved != nullptr);
    w.bytes(reserved, reserved ? std::strlen(reserved) : 0);
    return simple(Call::Initialize, w);
  }
  static CK_RV Finalize(void*) {
    wire::Writer w;
    return simple(Call::Finalize, w);
  }
  static CK_RV GetInfo(CK_INFO* i) {
    wire::Writer w;
    return structure(Call::GetInfo, w, i);
  }
  static CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    wire::Writer w;
    w.u8(present);
    w.u8(list != nullptr);
    w.u64(list ? *count : 0);
    std::vector<std::uint8_t> b;
    wire::Reader r{{}};
    CK_RV rv;
    if (!ask(Call::GetSlotList, w, b, r, rv)) return rv;
    const CK_ULONG n = r.u64();
    if (rv == CKR_OK && list != nullptr) {
      const std::uint64_t sent = r.u64();
      if (!r.ok() || sent != n || n > *count) return invalid(I);
      for (CK_ULONG i = 0; i < n; ++i) list[i] = r.u64();
    }
    if (!r.complete()) return invalid(I);
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *count = n;
    return rv;
  }
  static CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* i) {
    wire::Writer w;
    w.u64(id);
    return structure(Call::GetSlotInfo, w, i);
  }
  static CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* i) {
    wire::Writer w;
    w.u64(id);
    return structure(Call::GetTokenInfo, w, i);
  }
  static CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* h) {
    if (h == nullptr) return CKR_ARGUMENTS_BAD;
    wire::Writer w;
    w.u64(id);
    w.u64(flags);
    std::vector<std::uint8_t> b;
    wire::Reader r{{}};
    CK_RV rv;
    if (!ask(Call::OpenSession, w, b, r, rv)) return rv;
    const CK_SESSION_HANDLE v = r.u64();
    if (!r.complete()) return invalid(I);
    if (rv == CKR_OK) *h = v;
    return rv;
  }
  static CK_RV onHandle(Call what, CK_SESSION_HANDLE h) {
    wire::Writer w;
    w.u64(h);
    return simple(what, w);
  }
  static CK_RV CloseSession(CK_SESSION_HANDLE h) { return onHandle(Call::CloseSession, h); }
  static CK_RV Logout(CK_SESSION_HANDLE h) { return onHandle(Call::Logout, h); }
  static CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) { return onHandle(Call::FindObjectsFinal, h); }
  static CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* i) {
    wire::Writer w;
    w.u64(h);
    return structure(Call::GetSessionInfo, w, i);
  }
  static CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG len) {
    wire::Writer w;
    w.u64(h);
    w.u64(user);
    w.u8(pin != nullptr);
    w.bytes(pin, pin ? len : 0);
    return simple(Call::Login, w);
  }
  static CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
    if (t == nullptr && n != 0) return CKR_ARGUMENTS_BAD;
    wire::Writer w;
    w.u64(h);
    w.u64(n);
    for (CK_ULONG i = 0; i < n; ++i) {
      w.u64(t[i].type);
      w.u8(t[i].pValue != nullptr);
      w.bytes(t[i].pValue, t[i].pValue ? t[i].ulValueLen : 0);
    }
    return simple(Call::FindObjectsInit, w);
  }
  static CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
    if (out == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
    wire::Writer w;
    w.u64(h);
    w.u64(max);
    std::vector<std::uint8_t> b;
    wire::Reader r{{}};
    CK_RV rv;
    if (!ask(Call::FindObjects, w, b, r, rv)) return rv;
    const CK_ULONG n = r.u64();
    if (!r.ok() || n > max) return invalid(I);
    for (CK_ULONG i = 0; i < n; ++i) out[i] = r.u64();
    if (!r.complete()) return invalid(I);
    if (rv == CKR_OK) *count = n;
    return rv;
  }
  static CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* t, CK_ULONG n) {
    if (t == nullptr && n != 0) return CKR_ARGUMENTS_BAD;
    wire::Writer w;
    w.u64(h);
    w.u64(o);
    w.u64(n);
    for (CK_ULONG i = 0; i < n; ++i) {
      w.u64(t[i].type);
      w.u8(t[i].pValue != nullptr);
      w.u64(t[i].pValue ? t[i].ulValueLen : 0);
    }
    std::vector<std::uint8_t> b;
    wire::Reader r{{}};
    CK_RV rv;
    if (!ask(Call::GetAttributeValue, w, b, r, rv)) return rv;
    for (CK_ULONG i = 0; i < n; ++i) {
      const CK_ULONG len = r.u64();
      const bool filled = r.u8() != 0;
      if (filled) {
        auto v = r.bytes();
        // A value only into a buffer that was given, and only as long as it.
        if (t[i].pValue == nullptr || v.size() != len || len > t[i].ulValueLen) return invalid(I);
        if (!v.empty()) std::memcpy(t[i].pValue, v.data(), v.size());
      }
      if (!r.ok()) return invalid(I);
      // A success never says a buffer holds more than it can: a length past the buffer with
      // no value for it is passed on only with the error that explains it.
      const bool pastBuffer = !filled && t[i].pValue != nullptr && len != CK_UNAVAILABLE_INFORMATION &&
                              len > t[i].ulValueLen;
      t[i].ulValueLen = pastBuffer && rv == CKR_OK ? CK_UNAVAILABLE_INFORMATION : len;
    }
    return r.complete() ? rv : invalid(I);
  }
  static CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE key) {
    if (m == nullptr) return CKR_ARGUMENTS_BAD;
    wire::Writer w;
    w.u64(h);
    w.u64(m->mechanism);
    w.u8(m->pParameter != nullptr);
    w.bytes(m->pParameter, m->pParameter ? m->ulParameterLen : 0);
    w.u64(key);
    return simple(Call::SignInit, w);
  }
  static CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE* data, CK_ULONG len, CK_BYTE* sig, CK_ULONG* sigLen) {
    if ((data == nullptr && len != 0) || sigLen == nullptr) return CKR_ARGUMENTS_BAD;
    wire::Writer w;
    w.u64(h);
    w.bytes(data, len);
    w.u8(sig != nullptr);
    w.u64(sig ? *sigLen : 0);
    std::vector<std::uint8_t> b;
    wire::Reader r{{}};
    CK_RV rv;
    if (!ask(Call::Sign, w, b, r, rv)) return rv;
    const CK_ULONG n = r.u64();
    const bool filled = r.u8() != 0;
    if (filled) {
      auto v = r.bytes();
      if (sig == nullptr || v.size() != n || n > *sigLen) return invalid(I);
      if (!v.empty()) std::memcpy(sig, v.data(), v.size());
    }
    if (!r.complete()) return invalid(I);
    // A signature said to be made into the buffer must have come with it and fit it.
    if (rv == CKR_OK && sig != nullptr && (!filled || n > *sigLen)) return invalid(I);
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *sigLen = n;
    return rv;
  }

  static CK_FUNCTION_LIST list() {
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
    f.C_Initialize = &Initialize;
    f.C_Finalize = &Finalize;
    f.C_GetInfo = &GetInfo;
    f.C_GetSlotList = &GetSlotList;
    f.C_GetSlotInfo = &GetSlotInfo;
    f.C_GetTokenInfo = &GetTokenInfo;
    f.C_OpenSession = &OpenSession;
    f.C_CloseSession = &CloseSession;
    f.C_GetSessionInfo = &GetSessionInfo;
    f.C_Login = &Login;
    f.C_Logout = &Logout;
    f.C_FindObjectsInit = &FindObjectsInit;
    f.C_FindObjects = &FindObjects;
    f.C_FindObjectsFinal = &FindObjectsFinal;
    f.C_GetAttributeValue = &GetAttributeValue;
    f.C_SignInit = &SignInit;
    f.C_Sign = &Sign;
    return f;
  }
};

template <std::size_t... I>
std::array<CK_FUNCTION_LIST, kPlaces> makeLists(std::index_sequence<I...>) {
  return {Entries<static_cast<int>(I)>::list()...};
}
std::array<CK_FUNCTION_LIST, kPlaces> lists = makeLists(std::make_index_sequence<kPlaces>{});

// A child process on the other end of a socket. Calls from several threads travel side by
// side, each request numbered; the callers take turns reading, and whoever reads a reply
// hands it to the caller it belongs to.
class ProcessLink final : public ChildLink {
 public:
  ProcessLink(int fd, pid_t pid) : fd_(fd), pid_(pid) {
    pending_[0] = &greeting_;  // the child's first message, sent unasked
  }
  ~ProcessLink() override {
    ::close(fd_);  // the child sees the end and leaves
    reap(std::chrono::milliseconds(200));
  }
  std::optional<std::vector<std::uint8_t>> exchange(const std::vector<std::uint8_t>& request) override {
    Pending p;
    Pending* mine = &p;
    std::unique_lock<std::mutex> l(m_);
    if (request.empty()) {
      mine = &greeting_;  // an empty request reads the greeting
    } else {
      if (closed_) return std::nullopt;
      const std::uint64_t id = next_++;
      pending_[id] = &p;
      wire::Writer w;
      w.u64(id);
      w.body().insert(w.body().end(), request.begin(), request.end());
      l.unlock();
      bool sent;
      {
        std::lock_guard<std::mutex> e(sendM_);
        sent = wire::send(fd_, w.body());
      }
      l.lock();
      if (!sent) closeAll();
    }
    while (!mine->done) {
      if (reading_) {
        cv_.wait(l);
        continue;
      }
      reading_ = true;
      l.unlock();
      auto r = wire::receive(fd_);
      l.lock();
      reading_ = false;
      route(std::move(r));
      cv_.notify_all();
    }
    return std::move(mine->reply);
  }
  std::string ending() override {
    const int st = reap(std::chrono::milliseconds(200));
    if (st < 0) return "o processo do módulo deixou de responder";
    if (WIFSIGNALED(st)) {
      const char* name = sigabbrev_np(WTERMSIG(st));
      return "o processo do módulo terminou pelo sinal " + std::to_string(WTERMSIG(st)) +
             (name ? " (SIG" + std::string(name) + ")" : "");
    }
    return "o processo do módulo saiu com o código " + std::to_string(WEXITSTATUS(st));
  }
  void kill() override {
    std::lock_guard<std::mutex> l(pidM_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  struct Pending {
    bool done = false;
    std::optional<std::vector<std::uint8_t>> reply;
  };

  // Under m_: hands a reply to its caller. The child gone, or a reply nobody asked for
  // (the child lies), ends every call still waiting.
  void route(std::optional<std::vector<std::uint8_t>> r) {
    if (r) {
      wire::Reader rd(*r);
      const std::uint64_t id = rd.u64();
      auto it = pending_.find(id);
      if (rd.ok() && it != pending_.end()) {
        it->second->reply.emplace(r->begin() + 8, r->end());
        it->second->done = true;
        pending_.erase(it);
        return;
      }
    }
    closeAll();
  }
  void closeAll() {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& [id, p] : pending_) p->done = true;
    pending_.clear();
    greeting_.done = true;
    cv_.notify_all();
  }

  // Waits up to `grace` for the child to end, then ends it; its wait status (-1 when it
  // could not be had).
  int reap(std::chrono::milliseconds grace) {
    std::lock_guard<std::mutex> l(pidM_);
    if (reaped_) return status_;
    const auto until = std::chrono::steady_clock::now() + grace;
    int st = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
      }
    }
    reaped_ = true;
    status_ = r == pid_ ? st : -1;
    return status_;
  }

  int fd_;
  pid_t pid_;
  std::mutex m_;  // pending_, next_, closed_ and every Pending
  std::condition_variable cv_;
  std::map<std::uint64_t, Pending*> pending_;
  Pending greeting_;
  std::uint64_t next_ = 1;
  bool closed_ = false;
  bool reading_ = false;  // a caller is reading the socket for everyone
  std::mutex sendM_;
  std::mutex pidM_;
  bool reaped_ = false;
  int status_ = -1;
};

// Starts `program path` with the socket as fd 3, /dev/null as 0, 1 and 2, nothing else of
// ours open, and default signal handling.
kov::Resultado<std::unique_ptr<ProcessLink>> spawn(const std::string& program, const std::string& path) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return kov::falha(std::string("socketpair: ") + std::strerror(errno));
  }
  // Above 3, so that the dup2 below always makes a new descriptor without close-on-exec.
  const int side = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  ::close(sv[1]);
  if (side < 0) {
    ::close(sv[0]);
    return kov::falha(std::string("fcntl: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&at);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, side, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &empty);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string p0 = program, p1 = path;
  char* argv[] = {p0.data(), p1.data(), nullptr};
  pid_t pid = 0;
  const int e = ::posix_spawn(&pid, program.c_str(), &fa, &at, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(side);
  if (e != 0) {
    ::close(sv[0]);
    return kov::falha(program + ": " + std::strerror(e));
  }
  return std::make_unique<ProcessLink>(sv[0], pid);
}

}  // namespace

std::string LoadFailureText(const std::string& t) {
  if (t.find("ELFCLASS32") != std::string::npos) return "driver de 32 bits: instale o de 64 bits do fabricante";
  if (t.find("No such file") != std::string::npos) return "arquivo não encontrado";
  if (t.find("ELF") != std::string::npos || t.find("file too short") != std::string::npos) {
    return "não é um módulo PKCS#11: o arquivo não é uma biblioteca desta máquina";
  }
  return "não é um módulo PKCS#11 que se possa carregar";
}

kov::Resultado<std::shared_ptr<ChildModule>> ChildModule::Over(std::unique_ptr<ChildLink> link) {
  std::shared_ptr<ChildModule> c(new ChildModule(std::move(link), -1));
  c->index_ = takePlace(c.get());
  if (c->index_ < 0) return kov::falha("muitos módulos abertos ao mesmo tempo");
  return c;
}

kov::Resultado<std::shared_ptr<ChildModule>> ChildModule::Start(const std::string& program, const std::string& path) {
  if (program.empty()) return kov::falha("programa auxiliar kov-assinador-modulo não encontrado");
  auto link = spawn(program, path);
  if (!link) return kov::falha(link.error());
  return Over(std::move(*link));
}

std::string ChildModule::greet() {
  // The child's first message says whether the module loaded: 0, or what went wrong.
  Job::callStarts("carregamento");
  std::vector<std::uint8_t> hello;
  const CK_RV rv = call(0, {}, hello);
  Job::callEnds();
  if (rv != CKR_OK) return failure();
  wire::Reader r(hello);
  const std::uint8_t state = r.u8();
  auto text = r.bytes(4096);
  if (!r.complete()) {
    stop("resposta inválida do processo do módulo");
    return failure();
  }
  switch (state) {
    case 0:
      return "";
    case 2:
      return "não é um módulo PKCS#11 (não tem C_GetFunctionList)";
    case 3:
      return "C_GetFunctionList falhou";
    default:
      return LoadFailureText(std::string(text.begin(), text.end()));
  }
}

kov::Resultado<std::vector<RegisteredModule>> RegisteredModules(const std::string& program) {
  if (program.empty()) return kov::falha("programa auxiliar kov-assinador-modulo não encontrado");
  auto link = spawn(program, "--registro");
  if (!link) return kov::falha(link.error());
  Job::callStarts("p11_kit_modules_load");
  auto r = (*link)->exchange({});
  Job::callEnds();
  if (!r) return kov::falha("p11-kit: " + (*link)->ending());
  // 0 and the modules (name, file, trust policy, init string), or 1 and p11-kit's text.
  wire::Reader rd(*r);
  std::vector<RegisteredModule> out;
  const std::uint8_t state = rd.u8();
  if (state != 0) {
    auto text = rd.bytes(4096);
    return kov::falha("p11_kit_modules_load: " + std::string(text.begin(), text.end()));
  }
  const std::uint64_t n = rd.u64();
  for (std::uint64_t i = 0; rd.ok() && i < n && i < 1024; ++i) {
    RegisteredModule m;
    auto name = rd.bytes(4096), file = rd.bytes(4096);
    m.name.assign(name.begin(), name.end());
    m.path.assign(file.begin(), file.end());
    m.trust = rd.u8() != 0;
    auto init = rd.bytes(4096);
    m.initReserved.assign(init.begin(), init.end());
    out.push_back(std::move(m));
  }
  if (!rd.complete() || out.size() != n) return kov::falha("p11-kit: resposta inválida do processo do registro");
  return out;
}

ChildModule::~ChildModule() {
  if (index_ >= 0) places[index_].store(nullptr);
}

CK_FUNCTION_LIST* ChildModule::functions() const { return &lists[index_]; }

std::string ChildModule::failure() const {
  std::lock_guard<std::mutex> l(failM_);
  return failure_;
}

void ChildModule::fail(std::string why) {
  std::lock_guard<std::mutex> l(failM_);
  if (failure_.empty()) failure_ = std::move(why);
  failed_ = true;
}

void ChildModule::stop(const std::string& why) {
  fail(why);
  link_->kill();
}

CK_RV ChildModule::call(std::uint8_t what, const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply) {
  if (failed_) return CKR_DEVICE_ERROR;
  // Call 0 is the child's greeting: nothing is sent, its first message is read.
  std::optional<std::vector<std::uint8_t>> r;
  if (what == 0) {
    r = link_->exchange({});
  } else {
    r = link_->exchange(request);
  }
  if (!r) {
    const char* name = what == 0 ? "carregamento" : wire::callName(what);
    fail(std::string(name ? name : "?") + ": " + link_->ending());
    return CKR_DEVICE_ERROR;
  }
  reply = std::move(*r);
  return CKR_OK;
}

std::string ChildProgram() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string p(self, static_cast<std::size_t>(n));
    p = p.substr(0, p.rfind('/') + 1) + "kov-assinador-modulo";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
#ifdef KOV_MODULO_FILHO_TESTES
  // Test programs live in the build tree, away from the child program.
  return KOV_MODULO_FILHO_TESTES;
#else
  return "";
#endif
}

}  // namespace certstore::pkcs11
