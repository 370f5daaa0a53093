// kov-assinador-modulo: loads one PKCS#11 module and serves it to the store over the
// socket on fd 3. Started by the store with /dev/null as stdin, stdout and stderr, so
// whatever the module prints goes nowhere; it leaves as soon as the store is gone.
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <cstring>

#include "certstore/pkcs11/serve.h"
#include "certstore/pkcs11/wire.h"

namespace {

constexpr int kCanal = 3;

// The store's end closing (the host ended, or gave this module up) ends the child even
// while the module sits in a call that never returns.
void vigiarCanal() {
  pollfd p{kCanal, POLLRDHUP, 0};
  while (true) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) _exit(0);
  }
}

void saudar(std::uint8_t estado, const std::string& texto) {
  certstore::pkcs11::wire::Writer w;
  w.u64(0);  // the number every reply carries; the greeting's is 0
  w.u8(estado);
  w.bytes(texto.data(), texto.size());
  (void)certstore::pkcs11::wire::send(kCanal, w.body());
}

// Names the modules p11-kit's registry holds: loading them is how p11-kit reads their
// names and options, and it happens here rather than in the host.
[[noreturn]] void registro() {
  p11_kit_be_quiet();
  certstore::pkcs11::wire::Writer w;
  w.u64(0);
  CK_FUNCTION_LIST** lista = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
  if (lista == nullptr) {
    const char* m = p11_kit_message();
    const std::string texto = m ? m : "failed";
    w.u8(1);
    w.bytes(texto.data(), texto.size());
  } else {
    std::uint64_t n = 0;
    while (lista[n] != nullptr) ++n;
    w.u8(0);
    w.u64(n);
    auto texto = [&](char* s) {
      w.bytes(s, s ? std::strlen(s) : 0);
      std::free(s);
    };
    for (std::uint64_t i = 0; i < n; ++i) {
      texto(p11_kit_module_get_name(lista[i]));
      texto(p11_kit_module_get_filename(lista[i]));
      char* t = p11_kit_config_option(lista[i], "trust-policy");
      const std::string v = t ? t : "";
      std::free(t);
      w.u8(v == "yes" || v == "true" || v == "Yes" || v == "True" || v == "YES" || v == "TRUE");
      texto(p11_kit_config_option(lista[i], "x-init-reserved"));
    }
  }
  (void)certstore::pkcs11::wire::send(kCanal, w.body());
  _exit(0);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// In a sanitizer build the module's own crash must still reach the host as the signal it
// is, not as the sanitizer's report and exit status: the host names the signal.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}
#endif

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::string(argv[1]) == "--registro") registro();
  // No PR_SET_PDEATHSIG: it follows the thread that started the child, and the store starts
  // children from threads that end long before the host does. The watched socket is the
  // host's own lifetime.
  std::thread(vigiarCanal).detach();
  void* h = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = ::dlerror();
    saudar(1, e ? e : "dlopen");
    return 1;
  }
  auto obter = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(h, "C_GetFunctionList"));
  if (obter == nullptr) {
    saudar(2, "");
    return 1;
  }
  CK_FUNCTION_LIST* f = nullptr;
  if (obter(&f) != CKR_OK || f == nullptr) {
    saudar(3, "");
    return 1;
  }
  saudar(0, "");
  certstore::pkcs11::ServeModule(f, kCanal);
  // The store let go: leave without the module's exit handlers, which may hang as well.
  _exit(0);
}
