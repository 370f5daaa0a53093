#pragma once
/// Owner of one file descriptor.
#include <unistd.h>

#include <utility>

namespace kov {

/// Owns one file descriptor and closes it on every way out.
class Descritor {
 public:
  Descritor() = default;
  explicit Descritor(int fd) : fd_(fd) {}
  ~Descritor() { fechar(); }
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  Descritor(Descritor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descritor& operator=(Descritor&& o) noexcept {
    if (this != &o) {
      fechar();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int fd() const { return fd_; }
  bool valido() const { return fd_ >= 0; }
  /// Closes now; gives close's result (0 when there was nothing to close), for a writer
  /// that must know its data reached the file.
  int fechar() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace kov
