// kov-assinador-modulo: loads one PKCS#11 module and serves it to the store over the
// socket on fd 3. Started by the store with /dev/null as stdin, stdout and stderr, so
// whatever the module prints goes nowhere; it leaves as soon as the store is gone.
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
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
