/*
 * Builds a frame from the body's size as four little-endian bytes, then the body; 258 gives 02 01
 * 00 00.
 */
#include "apoio_host.h"

namespace kov::host::teste {

std::string cabecalho(std::uint32_t n) {
  std::string c(4, '\0');
  for (int i = 0; i < 4; ++i) c[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return c;
}

std::string quadro(std::string_view corpo) {
  return cabecalho(static_cast<std::uint32_t>(corpo.size())) + std::string(corpo);
}

}  // namespace kov::host::teste
