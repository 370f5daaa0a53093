/* Floor for the whole-process benchmark: the least a native-messaging host can do.
 * Reads frames from stdin until it ends and answers each with the fixed ping answer,
 * using nothing but read(2) and write(2). Built static, -O2. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char resposta[] = "{\"ok\":true,\"dados\":{\"protocolo\":2,\"versao\":\"1.4.1\"}}";

static int ler_exato(unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t r = read(0, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

int main(void) {
  static unsigned char corpo[1048576];
  unsigned char saida[4 + sizeof resposta - 1];
  const uint32_t n = sizeof resposta - 1;
  saida[0] = (unsigned char)n;
  saida[1] = (unsigned char)(n >> 8);
  saida[2] = (unsigned char)(n >> 16);
  saida[3] = (unsigned char)(n >> 24);
  memcpy(saida + 4, resposta, n);
  for (;;) {
    unsigned char cab[4];
    if (ler_exato(cab, 4) != 0) return 0;
    uint32_t t = (uint32_t)cab[0] | (uint32_t)cab[1] << 8 | (uint32_t)cab[2] << 16 | (uint32_t)cab[3] << 24;
    if (t == 0 || t > sizeof corpo) return 0;
    if (ler_exato(corpo, t) != 0) return 0;
    if (write(1, saida, sizeof saida) != (ssize_t)sizeof saida) return 0;
  }
}
