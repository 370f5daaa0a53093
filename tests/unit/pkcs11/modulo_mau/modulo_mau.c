/* A PKCS#11 module that misbehaves on purpose, over SoftHSM2: every call goes to SoftHSM2
 * except the ones this build is told to break (INICIO: how C_Initialize ends; ASSINAR_CAI:
 * C_Sign crashes; RUIDOSO: the module writes to stdout and stderr on every call it makes;
 * TRAVA_BUSCA: C_FindObjectsInit never returns; LENTO: C_GetTokenInfo takes a second). */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { NORMAL, SEGV, ABORTA, SAI, TRAVA };

static CK_FUNCTION_LIST lista;
static CK_FUNCTION_LIST* real;

static void ruido(const char* onde) {
#if RUIDOSO
  printf("{\"ruido\": \"%s\"}\n", onde);
  fflush(stdout);
  fprintf(stderr, "aviso do fabricante: %s\n", onde);
  (void)write(1, "\x10\0\0\0lixo no canal!!", 20);
#else
  (void)onde;
#endif
}

static CK_RV inicializar(void* args) {
  ruido("C_Initialize");
  switch (INICIO) {
    case SEGV:
      raise(SIGSEGV);
      break;
    case ABORTA:
      abort();
    case SAI:
      _exit(3);
    case TRAVA:
      for (;;) pause();
  }
  return real->C_Initialize(args);
}

static CK_RV listarSlots(CK_BBOOL presente, CK_SLOT_ID_PTR slots, CK_ULONG_PTR n) {
  ruido("C_GetSlotList");
  return real->C_GetSlotList(presente, slots, n);
}

static CK_RV assinar(CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR a, CK_ULONG_PTR an) {
  ruido("C_Sign");
#if ASSINAR_CAI
  raise(SIGSEGV);
#endif
  return real->C_Sign(s, d, n, a, an);
}

static CK_RV iniciarBusca(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
#if TRAVA_BUSCA
  for (;;) pause();
#endif
  return real->C_FindObjectsInit(s, t, n);
}

static CK_RV lerToken(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
#if LENTO
  sleep(1);
#endif
  return real->C_GetTokenInfo(slot, info);
}

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR saida) {
  if (real == NULL) {
    void* h = dlopen(SOFTHSM, RTLD_NOW | RTLD_LOCAL);
    CK_C_GetFunctionList obter = h ? (CK_C_GetFunctionList)dlsym(h, "C_GetFunctionList") : NULL;
    if (obter == NULL || obter(&real) != CKR_OK) return CKR_GENERAL_ERROR;
    lista = *real;
    lista.C_Initialize = inicializar;
    lista.C_GetSlotList = listarSlots;
    lista.C_Sign = assinar;
    lista.C_FindObjectsInit = iniciarBusca;
    lista.C_GetTokenInfo = lerToken;
  }
  *saida = &lista;
  return CKR_OK;
}
