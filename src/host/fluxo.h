#pragma once
/// Small byte streams the message channel reads from and writes to.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "comum/bytes.h"
#include "comum/erro.h"

namespace kov::host {

/// A byte source with read(2) semantics: gives 1..destino.size() bytes, or 0 at the end.
class Entrada {
 public:
  virtual ~Entrada() = default;
  /// Reads at most `destino.size()` bytes; 0 means the input has ended.
  virtual Resultado<std::size_t> ler(std::span<std::uint8_t> destino) = 0;
};

/// A byte sink that takes one buffer per call and delivers all of it or fails.
class Saida {
 public:
  virtual ~Saida() = default;
  /// Writes the whole of `dados` (partial system writes are continued).
  virtual Resultado<void> escrever(BytesVista dados) = 0;
  /// Writes the pieces one after the other as one write. This one joins them and calls
  /// `escrever`; a descriptor gathers them without joining where the system can.
  virtual Resultado<void> escreverPartes(std::span<const BytesVista> partes);
};

/// Reads from a file descriptor it does not own.
class EntradaFd final : public Entrada {
 public:
  explicit EntradaFd(int fd) : fd_(fd) {}
  Resultado<std::size_t> ler(std::span<std::uint8_t> destino) override;

 private:
  int fd_;
};

/// Writes to a file descriptor it does not own.
class SaidaFd final : public Saida {
 public:
  explicit SaidaFd(int fd) : fd_(fd) {}
  Resultado<void> escrever(BytesVista dados) override;
  Resultado<void> escreverPartes(std::span<const BytesVista> partes) override;

 private:
  int fd_;
};

/// Keeps the browser's answer channel aside for the host alone: a copy of standard output
/// on a descriptor numbered 3 or above that no child inherits, with standard output and
/// standard error pointed at the null device, so that nothing a library prints while it
/// runs in the host can land inside a frame. Gives the descriptor to answer through; when
/// the null device cannot be had, standard output itself, left as it was.
int guardarCanal();

/// In-memory input; `pedaco` caps the bytes handed out per read (0: no cap), so short
/// reads can be exercised.
class EntradaMemoria final : public Entrada {
 public:
  explicit EntradaMemoria(std::string dados, std::size_t pedaco = 0)
      : dados_(std::move(dados)), pedaco_(pedaco) {}
  Resultado<std::size_t> ler(std::span<std::uint8_t> destino) override;
  /// Bytes not consumed yet.
  std::string_view restante() const { return std::string_view(dados_).substr(pos_); }
  /// Number of read calls made so far.
  std::size_t leituras() const { return leituras_; }

 private:
  std::string dados_;
  std::size_t pedaco_ = 0;
  std::size_t pos_ = 0;
  std::size_t leituras_ = 0;
};

/// In-memory output that records every write; may be told to fail.
class SaidaMemoria final : public Saida {
 public:
  Resultado<void> escrever(BytesVista dados) override;
  /// Everything written so far.
  const std::string& dados() const { return dados_; }
  /// Number of write calls that succeeded.
  std::size_t escritas() const { return escritas_; }
  /// When true, every write fails and nothing is kept.
  bool falhar = false;
  void limpar() { dados_.clear(); escritas_ = 0; }

 private:
  std::string dados_;
  std::size_t escritas_ = 0;
};

}  // namespace kov::host
