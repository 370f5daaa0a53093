/* Floor of a listing: one request frame in, NSS's software token initialised on the
 * database, every certificate found and its CKA_VALUE read (one call, a buffer that fits),
 * a fixed answer out. Built with PISO_MODULOS it first loads and initialises the modules
 * registered with p11-kit, one after another, as a listing that reaches tokens must. Built
 * with PISO_CHAVES it also finds every private key and reads its CKA_ID (one call each), as
 * a listing that shows only the certificates that have a key must.
 * Usage: piso_listar <libsoftokn3.so> <database folder> */
#include "piso_comum.h"

#ifdef PISO_MODULOS
#include <p11-kit/p11-kit.h>
#endif

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  if (piso_ler_pedido() != 0) return 0;
#ifdef PISO_MODULOS
  CK_FUNCTION_LIST **modulos = p11_kit_modules_load_and_initialize(0);
  (void)modulos;
#endif
  CK_SLOT_ID slot;
  CK_FUNCTION_LIST *f = piso_softokn(argv[1], argv[2], &slot);
  CK_SESSION_HANDLE s;
  CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &s);
  if (rv != CKR_OK) piso_falhar("C_OpenSession", rv);
  CK_OBJECT_CLASS classe = CKO_CERTIFICATE;
  CK_ATTRIBUTE modelo[] = {{CKA_CLASS, &classe, sizeof classe}};
  if ((rv = f->C_FindObjectsInit(s, modelo, 1)) != CKR_OK) piso_falhar("C_FindObjectsInit", rv);
  CK_OBJECT_HANDLE objs[1024];
  CK_ULONG n = 0;
  if ((rv = f->C_FindObjects(s, objs, 1024, &n)) != CKR_OK) piso_falhar("C_FindObjects", rv);
  f->C_FindObjectsFinal(s);
  unsigned long bytes = 0;
  static unsigned char valor[16384];
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_ATTRIBUTE a = {CKA_VALUE, valor, sizeof valor};
    if (f->C_GetAttributeValue(s, objs[i], &a, 1) == CKR_OK) bytes += a.ulValueLen;
  }
#ifdef PISO_CHAVES
  CK_OBJECT_CLASS classeChave = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE modeloChave[] = {{CKA_CLASS, &classeChave, sizeof classeChave}};
  if ((rv = f->C_FindObjectsInit(s, modeloChave, 1)) != CKR_OK) piso_falhar("C_FindObjectsInit", rv);
  CK_ULONG nChaves = 0;
  if ((rv = f->C_FindObjects(s, objs, 1024, &nChaves)) != CKR_OK) piso_falhar("C_FindObjects", rv);
  f->C_FindObjectsFinal(s);
  for (CK_ULONG i = 0; i < nChaves; ++i) {
    CK_ATTRIBUTE a = {CKA_ID, valor, sizeof valor};
    if (f->C_GetAttributeValue(s, objs[i], &a, 1) != CKR_OK) n = 0;
  }
#endif
  return piso_responder(bytes > 0 ? n : 0);
}
