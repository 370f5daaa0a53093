/*
 * Frames messages with a 4-byte little-endian length followed by the body. `lerMensagem` fills the
 * header and then the body through `lerExato`. That call reports a clean end of input separately
 * from a cut-off frame. It does this by returning one of two shared error objects, which
 * `ehFimDaEntrada` and `ehFimInesperado` compare against. `escreverMensagem` builds the whole
 * frame in one buffer. `escreverSucesso` wraps `dados` in a success envelope and hands the pieces
 * to `escreverPartes` without joining them first.
 */
#include "host/mensagem.h"

#include <cstdint>
#include <cstring>

namespace kov::host {
namespace {

// The same object is returned on every call, which is what lets the equality tests recognise it.
const Erro& fimDaEntrada() {
  static const Erro e = novoErro("fim da entrada");
  return e;
}

const Erro& fimInesperado() {
  static const Erro e = novoErro("fim inesperado da entrada");
  return e;
}

// Fills `destino` completely. `inicioDeQuadro` tells whether nothing of the current frame
// has been consumed yet, which decides between the two end-of-input errors.
Resultado<void> lerExato(Entrada& entrada, std::span<std::uint8_t> destino, bool inicioDeQuadro) {
  std::size_t lido = 0;
  while (lido < destino.size()) {
    auto n = entrada.ler(destino.subspan(lido));
    if (!n) return falha(n.error());
    // Only an end that arrives before any byte of this call, at a frame start, counts as a clean
    // end; a header cut after 2 bytes is unexpected.
    if (*n == 0) return falha(lido == 0 && inicioDeQuadro ? fimDaEntrada() : fimInesperado());
    lido += *n;
  }
  return {};
}

}  // namespace

bool ehFimDaEntrada(const Erro& e) { return e == fimDaEntrada(); }
bool ehFimInesperado(const Erro& e) { return e == fimInesperado(); }

Resultado<Bytes> lerMensagem(Entrada& entrada) {
  std::uint8_t cab[4];
  if (auto r = lerExato(entrada, cab, true); !r) return falha(r.error());
  // For example, header bytes 05 00 00 00 give a length of 5.
  const std::uint32_t n = static_cast<std::uint32_t>(cab[0]) | static_cast<std::uint32_t>(cab[1]) << 8 |
                          static_cast<std::uint32_t>(cab[2]) << 16 | static_cast<std::uint32_t>(cab[3]) << 24;
  // The length is checked before `corpo` is allocated, so a bad header cannot cause a zero-sized
  // or oversized buffer.
  if (n == 0 || n > limiteMensagem) return falha("mensagem com tamanho inválido");
  Bytes corpo(n);
  // An end before any body byte is still an end of input, as the reader reports it.
  if (auto r = lerExato(entrada, corpo, true); !r) return falha(r.error());
  return corpo;
}

Resultado<void> escreverMensagem(Saida& saida, std::string_view json) {
  // A body over the limit is replaced by the fixed `respostaGrande` answer rather than being sent
  // as is.
  if (json.size() > limiteMensagem) json = respostaGrande;
  const auto n = static_cast<std::uint32_t>(json.size());
  Bytes quadro(4 + json.size());
  quadro[0] = static_cast<std::uint8_t>(n);
  quadro[1] = static_cast<std::uint8_t>(n >> 8);
  quadro[2] = static_cast<std::uint8_t>(n >> 16);
  quadro[3] = static_cast<std::uint8_t>(n >> 24);
  if (!json.empty()) std::memcpy(quadro.data() + 4, json.data(), json.size());
  return saida.escrever(quadro);
}

Resultado<void> escreverSucesso(Saida& saida, std::string_view dados) {
  constexpr std::string_view inicio = R"({"ok":true,"dados":)";
  // The length counts the prefix, `dados` and the closing brace; with `dados` "[]" it is
  // 19+2+1=22.
  const std::size_t n = inicio.size() + dados.size() + 1;
  if (n > limiteMensagem) return escreverMensagem(saida, respostaGrande);
  const std::uint8_t cab[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  const BytesVista partes[] = {BytesVista(cab, 4), vista(inicio), vista(dados), vista(std::string_view("}"))};
  return saida.escreverPartes(partes);
}

}  // namespace kov::host
