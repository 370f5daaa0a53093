/* A PKCS#11 module with no behaviour of its own, for the scripted module beside it. The
 * store loads it by path like any vendor library; the scripted module opens the same file
 * (the dynamic loader hands back the same copy) and gives it, through
 * kov_roteiro_definir_lista, the function list to answer with: the answers come from the
 * script, in the calling program's own (instrumented, when fuzzing) code. */
#include <p11-kit/pkcs11.h>

static CK_FUNCTION_LIST* lista;

__attribute__((visibility("default"))) void kov_roteiro_definir_lista(CK_FUNCTION_LIST* l) { lista = l; }

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR saida) {
  if (saida == NULL) return CKR_ARGUMENTS_BAD;
  if (lista == NULL) return CKR_GENERAL_ERROR;
  *saida = lista;
  return CKR_OK;
}
