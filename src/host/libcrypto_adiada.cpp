// libcrypto loaded on first use. The full host links none of it: every libcrypto function
// it calls is defined here as a jump through a slot that first leads to a resolver, which
// loads the library, points every slot at its function, makes the slots read-only and
// puts OpenSSL's configuration off (as the host's start does when it is linked the usual
// way). A listing of certificates in their plain form, or a request that ends before the
// store, never loads the library: its mapping and relocation cost more than the rest of
// a small listing.
//
// A function used anywhere in the full host and missing from this list binds to the
// library as usual; the build then fails (verificar_ligacao.cmake): the host would load
// it at every start again.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "comum/configuracao_openssl.h"

#ifndef KOV_LIBCRYPTO
#error "KOV_LIBCRYPTO (the library's soname) must be defined by the build"
#endif

// Every libcrypto function the full host calls.
#define KOV_FUNCOES_LIBCRYPTO(X) \
  X(ASN1_BIT_STRING_free) X(ASN1_BIT_STRING_get_bit) X(ASN1_BIT_STRING_it) X(ASN1_INTEGER_it) \
  X(ASN1_OCTET_STRING_free) X(ASN1_STRING_get0_data) X(ASN1_STRING_length) X(ASN1_STRING_to_UTF8) \
  X(ASN1_STRING_type) X(ASN1_TIME_to_tm) X(ASN1_item_d2i) X(ASN1_item_free) X(ASN1_item_i2d) \
  X(AUTHORITY_KEYID_free) X(BASIC_CONSTRAINTS_free) X(BN_CTX_free) X(BN_CTX_new) X(BN_bin2bn) X(BN_bn2binpad) \
  X(BN_cmp) X(BN_free) X(BN_mod_exp) X(BN_new) X(CONF_modules_load_file) X(CRYPTO_free) X(ECDSA_SIG_free) \
  X(ECDSA_SIG_new) X(ECDSA_SIG_set0) X(EVP_PKEY_CTX_free) X(EVP_PKEY_CTX_new) X(EVP_PKEY_CTX_set_rsa_padding) \
  X(EVP_PKEY_CTX_set_signature_md) X(EVP_PKEY_free) X(EVP_PKEY_get_base_id) X(EVP_PKEY_get_size) \
  X(EVP_PKEY_up_ref) X(EVP_PKEY_verify) X(EVP_PKEY_verify_init) X(EVP_sha256) X(OBJ_find_sigid_algs) \
  X(OBJ_obj2nid) X(OBJ_obj2txt) X(OPENSSL_init_crypto) X(OPENSSL_sk_free) X(OPENSSL_sk_new_null) \
  X(OPENSSL_sk_num) X(OPENSSL_sk_pop_free) X(OPENSSL_sk_push) X(OPENSSL_sk_value) X(RAND_bytes) X(SHA256_Final) \
  X(SHA256_Init) X(SHA256_Update) X(X509V3_EXT_get_nid) X(X509V3_get_d2i) X(X509_ALGOR_get0) X(X509_ALGOR_it) \
  X(X509_EXTENSION_get_data) X(X509_EXTENSION_it) X(X509_NAME_ENTRY_get_data) X(X509_NAME_ENTRY_get_object) \
  X(X509_NAME_ENTRY_set) X(X509_NAME_cmp) X(X509_NAME_entry_count) X(X509_NAME_get_entry) X(X509_NAME_it) \
  X(X509_STORE_CTX_free) X(X509_STORE_CTX_get1_chain) X(X509_STORE_CTX_init) X(X509_STORE_CTX_new) \
  X(X509_STORE_free) X(X509_STORE_load_path) X(X509_STORE_new) X(X509_VAL_it) X(X509_free) X(X509_get0_pubkey) \
  X(X509_verify_cert) X(X509v3_get_ext) X(X509v3_get_ext_by_NID) X(d2i_X509) X(i2d_ASN1_OBJECT) \
  X(i2d_ECDSA_SIG) X(i2d_X509)

namespace kov::host {

// One slot of the table: where calls to the function go, and its name.
struct EntradaLibcrypto {
  void* alvo;
  const char* nome;
};

}  // namespace kov::host

using kov::host::EntradaLibcrypto;

// The table sits on pages of its own, so that it can be made read-only once filled.
extern "C" EntradaLibcrypto __start_kov_libcrypto_tabela[];
extern "C" EntradaLibcrypto __stop_kov_libcrypto_tabela[];

#define KOV_ASM_TRAMPOLIM(nome)                                  \
  ".pushsection .text\n"                                         \
  ".globl " #nome "\n"                                           \
  ".hidden " #nome "\n"                                          \
  ".type " #nome ", @function\n"                                 \
  #nome ":\n"                                                    \
  "  endbr64\n"                                                  \
  "  jmp *kov_libcrypto_" #nome "(%rip)\n"                       \
  ".size " #nome ", .-" #nome "\n"                               \
  "kov_libcrypto_resolver_" #nome ":\n"                          \
  "  endbr64\n"                                                  \
  "  leaq kov_libcrypto_" #nome "(%rip), %r11\n"                 \
  "  jmp kov_libcrypto_resolver_comum\n"                         \
  ".popsection\n"                                                \
  ".pushsection kov_libcrypto_tabela, \"aw\", @progbits\n"       \
  "kov_libcrypto_" #nome ":\n"                                   \
  "  .quad kov_libcrypto_resolver_" #nome "\n"                   \
  "  .quad kov_libcrypto_nome_" #nome "\n"                       \
  ".popsection\n"                                                \
  ".pushsection .rodata\n"                                       \
  "kov_libcrypto_nome_" #nome ": .asciz \"" #nome "\"\n"          \
  ".popsection\n"

// The common path of every first call: the argument registers (and %al, the vector
// count of a variadic call) kept, the resolver asked for the target, the call resumed
// there as if it had gone straight to it.
asm(".pushsection kov_libcrypto_tabela, \"aw\", @progbits\n"
    ".balign 4096\n"
    ".popsection\n"
    KOV_FUNCOES_LIBCRYPTO(KOV_ASM_TRAMPOLIM)
    ".pushsection kov_libcrypto_tabela, \"aw\", @progbits\n"
    ".balign 4096\n"
    ".popsection\n"
    ".pushsection .text\n"
    "kov_libcrypto_resolver_comum:\n"
    "  push %rbp\n"
    "  mov %rsp, %rbp\n"
    "  push %rdi\n"
    "  push %rsi\n"
    "  push %rdx\n"
    "  push %rcx\n"
    "  push %r8\n"
    "  push %r9\n"
    "  push %rax\n"
    "  push %r11\n"
    "  sub $128, %rsp\n"
    "  movdqu %xmm0, 0(%rsp)\n"
    "  movdqu %xmm1, 16(%rsp)\n"
    "  movdqu %xmm2, 32(%rsp)\n"
    "  movdqu %xmm3, 48(%rsp)\n"
    "  movdqu %xmm4, 64(%rsp)\n"
    "  movdqu %xmm5, 80(%rsp)\n"
    "  movdqu %xmm6, 96(%rsp)\n"
    "  movdqu %xmm7, 112(%rsp)\n"
    "  mov %r11, %rdi\n"
    "  call kov_libcrypto_resolver\n"
    "  mov %rax, %r11\n"
    "  movdqu 0(%rsp), %xmm0\n"
    "  movdqu 16(%rsp), %xmm1\n"
    "  movdqu 32(%rsp), %xmm2\n"
    "  movdqu 48(%rsp), %xmm3\n"
    "  movdqu 64(%rsp), %xmm4\n"
    "  movdqu 80(%rsp), %xmm5\n"
    "  movdqu 96(%rsp), %xmm6\n"
    "  movdqu 112(%rsp), %xmm7\n"
    "  add $128, %rsp\n"
    "  pop %r10\n"
    "  pop %rax\n"
    "  pop %r9\n"
    "  pop %r8\n"
    "  pop %rcx\n"
    "  pop %rdx\n"
    "  pop %rsi\n"
    "  pop %rdi\n"
    "  pop %rbp\n"
    "  jmp *%r11\n"
    ".popsection\n");

namespace {

[[noreturn]] void falhar(const std::string& texto) {
  // As the dynamic loader does when a library a program needs is missing: a broken
  // installation, no answer to give.
  const std::string linha = "kov-assinador: " + texto + "\n";
  (void)!::write(STDERR_FILENO, linha.data(), linha.size());
  ::_exit(127);
}

void carregar() {
  void* biblioteca = ::dlopen(KOV_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
  if (biblioteca == nullptr) falhar(::dlerror());
  for (EntradaLibcrypto* e = __start_kov_libcrypto_tabela; e < __stop_kov_libcrypto_tabela; ++e) {
    if (e->nome == nullptr) continue;  // the padding after the last slot
    void* f = ::dlsym(biblioteca, e->nome);
    if (f == nullptr) falhar(std::string(KOV_LIBCRYPTO) + ": " + e->nome + " não encontrada");
    e->alvo = f;
  }
  const auto inicio = reinterpret_cast<std::uintptr_t>(__start_kov_libcrypto_tabela);
  const auto fim = reinterpret_cast<std::uintptr_t>(__stop_kov_libcrypto_tabela);
  const auto pagina = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (inicio % pagina == 0) {
    (void)::mprotect(reinterpret_cast<void*>(inicio), (fim - inicio + pagina - 1) / pagina * pagina, PROT_READ);
  }
  kov::adiarConfiguracaoOpenssl();
}

}  // namespace

extern "C" [[gnu::used]] void* kov_libcrypto_resolver(EntradaLibcrypto* e) {
  static std::once_flag feito;
  std::call_once(feito, carregar);
  return e->alvo;
}
