/* Loaded into the host with LD_PRELOAD: every database NSS's software token opens first
 * prints a line to standard output and to standard error, as a careless library may, and
 * notes that it did in the file named by KOV_TESTE_RUIDO. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*AbrirSqlite)(const char*, void**, int, const char*);

int sqlite3_open_v2(const char* nome, void** banco, int flags, const char* vfs) {
  static const char linha[] = "ruido de biblioteca\n";
  printf("%s", linha);
  fflush(stdout);
  (void)!write(STDOUT_FILENO, linha, sizeof linha - 1);
  (void)!write(STDERR_FILENO, linha, sizeof linha - 1);
  const char* registro = getenv("KOV_TESTE_RUIDO");
  if (registro != NULL) {
    const int fd = open(registro, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, linha, sizeof linha - 1);
      close(fd);
    }
  }
  /* The token loads SQLite privately, out of RTLD_NEXT's reach: asked by name. */
  void* sqlite = dlopen("libsqlite3.so.0", RTLD_LAZY | RTLD_NOLOAD);
  AbrirSqlite seguinte = sqlite != NULL ? (AbrirSqlite)dlsym(sqlite, "sqlite3_open_v2") : NULL;
  if (sqlite != NULL) dlclose(sqlite);
  return seguinte != NULL ? seguinte(nome, banco, flags, vfs) : 1;
}
