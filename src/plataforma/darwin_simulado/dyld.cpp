// The loader's executable path for the simulated macOS flavour, from the Linux kernel.
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cstring>
#include <string>

extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize) {
  if (bufsize == nullptr) return -1;
  std::string caminho(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", caminho.data(), caminho.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= caminho.size()) return -1;
  caminho.resize(static_cast<std::size_t>(n));
  const std::size_t preciso = caminho.size() + 1;
  if (buf == nullptr || *bufsize < preciso) {
    *bufsize = static_cast<uint32_t>(preciso);
    return -1;
  }
  std::memcpy(buf, caminho.c_str(), preciso);
  return 0;
}
