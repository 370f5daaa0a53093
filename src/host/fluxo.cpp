/*
 * Moves bytes between the host and its sources and sinks, either a file descriptor or memory. The
 * descriptor input retries reads that a signal interrupted. The descriptor output keeps writing
 * until every byte is out. The memory versions record what passes through them so it can be
 * checked.
 */
#include "host/fluxo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace kov::host {
namespace {

// Builds an error text from the operation name and the system's description of `codigo`.
Erro erroSistema(const char* operacao, int codigo) {
  return novoErro(std::string(operacao) + ": " + std::strerror(codigo));
}

}  // namespace

Resultado<std::size_t> EntradaFd::ler(std::span<std::uint8_t> destino) {
  for (;;) {
    ssize_t n = ::read(fd_, destino.data(), destino.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR means a signal interrupted the read before any data came, so the read is retried; any
    // other error is returned.
    if (errno != EINTR) return falha(erroSistema("read", errno));
  }
}

Resultado<void> SaidaFd::escrever(BytesVista dados) {
  const std::uint8_t* p = dados.data();
  std::size_t falta = dados.size();
  while (falta > 0) {
    ssize_t n = ::write(fd_, p, falta);
    if (n < 0) {
      if (errno == EINTR) continue;
      return falha(erroSistema("write", errno));
    }
    // Reporting zero bytes as a failure stops the loop from spinning forever on a sink that
    // accepts nothing.
    if (n == 0) return falha("write: nenhum byte aceito");
    p += n;
    falta -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies every piece into one buffer, so a sink that only overrides `escrever` still receives a
// frame in a single call.
Resultado<void> Saida::escreverPartes(std::span<const BytesVista> partes) {
  Bytes junto;
  for (BytesVista p : partes) junto.insert(junto.end(), p.begin(), p.end());
  return escrever(junto);
}

Resultado<std::size_t> EntradaMemoria::ler(std::span<std::uint8_t> destino) {
  ++leituras_;
  std::size_t n = std::min(destino.size(), dados_.size() - pos_);
  // With `pedaco` 3 and 10 bytes left, a 100-byte read returns only 3.
  if (pedaco_ != 0) n = std::min(n, pedaco_);
  if (n > 0) std::memcpy(destino.data(), dados_.data() + pos_, n);
  pos_ += n;
  return n;
}

Resultado<void> SaidaMemoria::escrever(BytesVista dados) {
  // A write that fails keeps nothing and does not count toward `escritas_`.
  if (falhar) return falha("saída fechada");
  dados_.append(reinterpret_cast<const char*>(dados.data()), dados.size());
  ++escritas_;
  return {};
}

}  // namespace kov::host
