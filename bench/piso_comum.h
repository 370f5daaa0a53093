/* Shared by the C floors of the whole-process benchmark: the frame in, a fixed answer out,
 * and NSS's software token opened on a database folder exactly as the host opens it. */
#pragma once
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

static int piso_ler_exato(unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t r = read(0, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

/* Reads one request frame (its body is not looked at). */
static int piso_ler_pedido(void) {
  static unsigned char corpo[1048576];
  unsigned char cab[4];
  if (piso_ler_exato(cab, 4) != 0) return -1;
  uint32_t t = (uint32_t)cab[0] | (uint32_t)cab[1] << 8 | (uint32_t)cab[2] << 16 | (uint32_t)cab[3] << 24;
  if (t == 0 || t > sizeof corpo) return -1;
  return piso_ler_exato(corpo, t);
}

/* Answers {"ok":true,"dados":{"n":N}} and waits for the end of the input, as a host does. */
static int piso_responder(unsigned long n) {
  char json[64];
  int t = snprintf(json, sizeof json, "{\"ok\":true,\"dados\":{\"n\":%lu}}", n);
  unsigned char q[68];
  q[0] = (unsigned char)t;
  q[1] = q[2] = q[3] = 0;
  memcpy(q + 4, json, (size_t)t);
  if (write(1, q, (size_t)t + 4) != t + 4) return 1;
  unsigned char lixo[256];
  while (read(0, lixo, sizeof lixo) > 0) {
  }
  return 0;
}

static void piso_falhar(const char *o, CK_RV rv) {
  fprintf(stderr, "%s: 0x%lx\n", o, (unsigned long)rv);
  exit(2);
}

/* NSS's software token on `pasta`, read-only; gives its function list and the slot of
 * "NSS Certificate DB". */
static CK_FUNCTION_LIST *piso_softokn(const char *biblioteca, const char *pasta, CK_SLOT_ID *slot) {
  void *h = dlopen(biblioteca, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    fprintf(stderr, "%s\n", dlerror());
    exit(2);
  }
  CK_C_GetFunctionList obter = (CK_C_GetFunctionList)dlsym(h, "C_GetFunctionList");
  CK_FUNCTION_LIST *f = NULL;
  if (!obter || obter(&f) != CKR_OK) piso_falhar("C_GetFunctionList", 0);
  char params[4096];
  snprintf(params, sizeof params,
           "configdir='sql:%s' certPrefix='' keyPrefix='' secmod='secmod.db' flags=readOnly", pasta);
  struct {
    CK_C_INITIALIZE_ARGS args;
    void *reservado;
  } init;
  memset(&init, 0, sizeof init);
  init.args.flags = CKF_OS_LOCKING_OK;
  init.args.pReserved = params;
  CK_RV rv = f->C_Initialize(&init.args);
  if (rv != CKR_OK) piso_falhar("C_Initialize", rv);
  CK_SLOT_ID ids[8];
  CK_ULONG n = 8;
  if ((rv = f->C_GetSlotList(CK_TRUE, ids, &n)) != CKR_OK) piso_falhar("C_GetSlotList", rv);
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO info;
    if (f->C_GetTokenInfo(ids[i], &info) != CKR_OK) continue;
    if (memcmp(info.label, "NSS Certificate DB", 18) == 0) {
      *slot = ids[i];
      return f;
    }
  }
  piso_falhar("slot NSS Certificate DB", 0);
  return NULL;
}
