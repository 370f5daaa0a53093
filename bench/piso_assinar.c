/* Floor of a signature: one request frame in, NSS's software token initialised on the
 * database, a session, login when the token asks for one (an empty password), the private
 * key found by its CKA_ID, one RSA PKCS#1 v1.5 signature over a SHA-256 DigestInfo, a
 * fixed answer out. Built with PISO_DIALOGO it first starts /usr/bin/zenity, as the host
 * asks before every signature, and signs once it has exited with 0 (the benchmark binds its
 * instant stand-in there): what a signature costs with a confirmation that is a process.
 * Built with PISO_BUSCA it is given the certificate's fingerprint, as a request gives it,
 * instead of the key's CKA_ID: it reads the certificates one by one (value and CKA_ID in
 * one call), has the token compute each one's SHA-1, and takes the CKA_ID of the one that
 * matches.
 * Usage: piso_assinar <libsoftokn3.so> <database folder> <CKA_ID in hex>
 *        (PISO_BUSCA: <SHA-1 of the certificate in hex> in its place) */
#include "piso_comum.h"

#ifdef PISO_DIALOGO
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

static void piso_confirmar(void) {
  char *argv[] = {"/usr/bin/zenity", "--question", "--text=Assinar?", NULL};
  pid_t pid;
  int st;
  if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0 || waitpid(pid, &st, 0) != pid ||
      !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    piso_falhar("zenity", 0);
  }
}
#endif

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  if (piso_ler_pedido() != 0) return 0;
  unsigned char id[64];
  size_t nid = strlen(argv[3]) / 2;
  if (nid > sizeof id) return 2;
  for (size_t i = 0; i < nid; ++i) {
    unsigned v;
    sscanf(argv[3] + 2 * i, "%2x", &v);
    id[i] = (unsigned char)v;
  }
  CK_SLOT_ID slot;
  CK_FUNCTION_LIST *f = piso_softokn(argv[1], argv[2], &slot);
  CK_SESSION_HANDLE s;
  CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &s);
  if (rv != CKR_OK) piso_falhar("C_OpenSession", rv);
  CK_TOKEN_INFO info;
  if ((rv = f->C_GetTokenInfo(slot, &info)) != CKR_OK) piso_falhar("C_GetTokenInfo", rv);
  if ((info.flags & CKF_LOGIN_REQUIRED) && (info.flags & CKF_USER_PIN_INITIALIZED)) {
    CK_UTF8CHAR vazio = 0;
    rv = f->C_Login(s, CKU_USER, &vazio, 0);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) piso_falhar("C_Login", rv);
  }
#ifdef PISO_BUSCA
  {
    const unsigned char *procurado = id; /* the fingerprint, read from argv[3] above */
    unsigned char achado[64];
    size_t nachado = 0;
    CK_OBJECT_CLASS classeCert = CKO_CERTIFICATE;
    CK_ATTRIBUTE modeloCert[] = {{CKA_CLASS, &classeCert, sizeof classeCert}};
    if ((rv = f->C_FindObjectsInit(s, modeloCert, 1)) != CKR_OK) piso_falhar("C_FindObjectsInit", rv);
    static CK_OBJECT_HANDLE certs[1024];
    CK_ULONG ncerts = 0;
    if ((rv = f->C_FindObjects(s, certs, 1024, &ncerts)) != CKR_OK) piso_falhar("C_FindObjects", rv);
    f->C_FindObjectsFinal(s);
    static unsigned char valor[16384];
    for (CK_ULONG i = 0; i < ncerts && nachado == 0; ++i) {
      unsigned char idCert[64];
      CK_ATTRIBUTE a[] = {{CKA_VALUE, valor, sizeof valor}, {CKA_ID, idCert, sizeof idCert}};
      if (f->C_GetAttributeValue(s, certs[i], a, 2) != CKR_OK) continue;
      CK_MECHANISM sha1 = {CKM_SHA_1, NULL, 0};
      unsigned char resumo[20];
      CK_ULONG nresumo = sizeof resumo;
      if ((rv = f->C_DigestInit(s, &sha1)) != CKR_OK) piso_falhar("C_DigestInit", rv);
      if ((rv = f->C_Digest(s, valor, a[0].ulValueLen, resumo, &nresumo)) != CKR_OK) piso_falhar("C_Digest", rv);
      if (nid == nresumo && memcmp(resumo, procurado, nid) == 0) {
        nachado = a[1].ulValueLen;
        memcpy(achado, idCert, nachado);
      }
    }
    if (nachado == 0) piso_falhar("certificado", 0);
    memcpy(id, achado, nachado);
    nid = nachado;
  }
#endif
  CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE modelo[] = {{CKA_CLASS, &classe, sizeof classe}, {CKA_ID, id, (CK_ULONG)nid}};
  if ((rv = f->C_FindObjectsInit(s, modelo, 2)) != CKR_OK) piso_falhar("C_FindObjectsInit", rv);
  CK_OBJECT_HANDLE chave;
  CK_ULONG n = 0;
  if ((rv = f->C_FindObjects(s, &chave, 1, &n)) != CKR_OK || n != 1) piso_falhar("C_FindObjects", rv);
  f->C_FindObjectsFinal(s);
#ifdef PISO_DIALOGO
  piso_confirmar();
#endif
  static const unsigned char prefixo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  unsigned char dados[sizeof prefixo + 32];
  memcpy(dados, prefixo, sizeof prefixo);
  memset(dados + sizeof prefixo, 0xab, 32);
  CK_MECHANISM mec = {CKM_RSA_PKCS, NULL, 0};
  if ((rv = f->C_SignInit(s, &mec, chave)) != CKR_OK) piso_falhar("C_SignInit", rv);
  unsigned char assinatura[1024];
  CK_ULONG na = sizeof assinatura;
  if ((rv = f->C_Sign(s, dados, sizeof dados, assinatura, &na)) != CKR_OK) piso_falhar("C_Sign", rv);
  return piso_responder(na);
}
