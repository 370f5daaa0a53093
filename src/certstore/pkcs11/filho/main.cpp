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

constexpr int kChannel = 3;

// The store's end closing (the host ended, or gave this module up) ends the child even
// while the module sits in a call that never returns.
void watchChannel() {
  pollfd p{kChannel, POLLRDHUP, 0};
  while (true) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) _exit(0);
  }
}

void greet(std::uint8_t state, const std::string& text) {
  certstore::pkcs11::wire::Writer w;
  w.u64(0);  // the number every reply carries; the greeting's is 0
  w.u8(state);
  w.bytes(text.data(), text.size());
  (void)certstore::pkcs11::wire::send(kChannel, w.body());
}

// Names the modules p11-kit's registry holds: loading them is how p11-kit reads their
// names and options, and it happens here rather than in the host.
[[noreturn]] void registration() {
  p11_kit_be_quiet();
  certstore::pkcs11::wire::Writer w;
  w.u64(0);
  CK_FUNCTION_LIST** list = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
  if (list == nullptr) {
    const char* m = p11_kit_message();
    const std::string text = m ? m : "failed";
    w.u8(1);
    w.bytes(text.data(), text.size());
  } else {
    std::uint64_t n = 0;
    while (list[n] != nullptr) ++n;
    w.u8(0);
    w.u64(n);
    auto text = [&](char* s) {
      w.bytes(s, s ? std::strlen(s) : 0);
      std::free(s);
    };
    for (std::uint64_t i = 0; i < n; ++i) {
      text(p11_kit_module_get_name(list[i]));
      text(p11_kit_module_get_filename(list[i]));
      char* t = p11_kit_config_option(list[i], "trust-policy");
      const std::string v = t ? t : "";
      std::free(t);
      w.u8(v == "yes" || v == "true" || v == "Yes" || v == "True" || v == "YES" || v == "TRUE");
      text(p11_kit_config_option(list[i], "x-init-reserved"));
    }
  }
  (void)certstore::pkcs11::wire::send(kChannel, w.body());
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
  if (std::string(argv[1]) == "--registro") registration();
  // No PR_SET_PDEATHSIG: it follows the thread that started the child, and the store starts
  // children from threads that end long before the host does. The watched socket is the
  // host's own lifetime.
  std::thread(watchChannel).detach();
  void* h = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = ::dlerror();
    greet(1, e ? e : "dlopen");
    return 1;
  }
  auto fetch = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(h, "C_GetFunctionList"));
  if (fetch == nullptr) {
    greet(2, "");
    return 1;
  }
  CK_FUNCTION_LIST* f = nullptr;
  if (fetch(&f) != CKR_OK || f == nullptr) {
    greet(3, "");
    return 1;
  }
  greet(0, "");
  certstore::pkcs11::ServeModule(f, kChannel);
  // The store let go: leave without the module's exit handlers, which may hang as well.
  _exit(0);
}
