/* Whole-process benchmark: the browser starts one host process per message, so what a
 * person feels is start, one frame, one answer, exit. Runs the shipped host and its floors
 * (bench/eco_minimo.c, piso_listar.c with and without the registered modules, piso_assinar.c)
 * interleaved in one run, so machine noise hits both alike, and prints the medians, their
 * ratios and the peak memory of ping and of the largest listing. Four informative rows, with
 * no goal, show what the host's shape and its job cost: the full host started without the
 * entry program in front of it; the signature floor with the cost the host pays by design
 * before every signature (a confirmation dialog that is a process); the listing floor that
 * also reads what pairs certificates with private keys (every key's CKA_ID), which a listing
 * of signing certificates must; the signature floor with the dialog that is also given only
 * the certificate's fingerprint, as a request is, and finds the key's CKA_ID from it.
 *
 * Root only for the cases that need a private mount namespace: there the registered PKCS#11
 * modules are hidden (an empty folder bound over p11-kit's module folders) or shown, and
 * zenity is replaced by zenity_imediato, which confirms every dialog at once. The machine's
 * own configuration is never touched.
 *
 * Usage: processo -b <bench build folder> -a <kov-assinador> -s <libsoftokn3.so>
 *                 -d <fixture folder> [-r rounds] [-o markdown table] [-c only the cases whose
 *                 name starts with this]
 * The fixture folder (scripts/medir.sh makes it) holds n1, n10, n100, each with home/.pki/nssdb,
 * fp (fingerprint of the certificate to sign with) and id (CKA_ID of its key, hex), and vazio. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#define ORIGEM "chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi"
#define MAX_RODADAS 1000

static const char *pastas_modulos[] = {"/usr/share/p11-kit/modules", "/etc/pkcs11/modules"};
static const char *pasta_vazia;
static int modulos_ocultos;

struct medida {
  double us;
  long rss_kb;
  int certo;
};

/* One process: spawn, one frame in, the whole answer frame out, stdin closed, reaped. */
/* Peak resident memory of a live process (a spawned child's rusage would count the pages
 * it shared with this process before exec). */
static long pico_kb(pid_t pid) {
  char arq[64], linha[256];
  snprintf(arq, sizeof arq, "/proc/%d/status", (int)pid);
  FILE *f = fopen(arq, "r");
  long kb = 0;
  while (f && fgets(linha, sizeof linha, f)) {
    if (strncmp(linha, "VmHWM:", 6) == 0) kb = atol(linha + 6);
  }
  if (f) fclose(f);
  return kb;
}

/* `pico`: also read the peak memory once the answer is out (costs time: not in timed rounds). */
static struct medida rodada(char *const argv[], char *const env[], const char *pedido, size_t n, int pico) {
  struct medida m = {0, 0, 0};
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) abort();
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_adddup2(&acoes, in[0], 0);
  posix_spawn_file_actions_adddup2(&acoes, out[1], 1);
  posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &acoes, NULL, argv, env) != 0) abort();
  posix_spawn_file_actions_destroy(&acoes);
  close(in[0]);
  close(out[1]);
  if (write(in[1], pedido, n) != (ssize_t)n) abort();
  static char resposta[1 << 21];
  size_t lido = 0, alvo = 4;
  while (lido < alvo && lido < sizeof resposta) {
    ssize_t r = read(out[0], resposta + lido, sizeof resposta - lido);
    if (r <= 0) break;
    lido += (size_t)r;
    if (alvo == 4 && lido >= 4) {
      alvo = 4 + ((size_t)(unsigned char)resposta[0] | (size_t)(unsigned char)resposta[1] << 8 |
                  (size_t)(unsigned char)resposta[2] << 16 | (size_t)(unsigned char)resposta[3] << 24);
    }
  }
  if (pico) m.rss_kb = pico_kb(pid);
  close(in[1]); /* the browser closes the host's input once the answer has arrived */
  char lixo[4096];
  while (read(out[0], lixo, sizeof lixo) > 0) {
  }
  close(out[0]);
  int st;
  waitpid(pid, &st, 0);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  m.us = (t1.tv_sec - t0.tv_sec) * 1e6 + (t1.tv_nsec - t0.tv_nsec) / 1e3;
  m.certo = lido >= alvo && alvo > 14 && memcmp(resposta + 4, "{\"ok\":true", 10) == 0 && WIFEXITED(st) &&
            WEXITSTATUS(st) == 0;
  return m;
}

static void mostrar_modulos(int mostrar) {
  if (mostrar == !modulos_ocultos) return;
  for (size_t i = 0; i < sizeof pastas_modulos / sizeof *pastas_modulos; ++i) {
    struct stat s;
    if (stat(pastas_modulos[i], &s) != 0) continue;
    if (mostrar) {
      if (umount2(pastas_modulos[i], 0) != 0 && errno != EINVAL) perror("umount");
    } else if (mount(pasta_vazia, pastas_modulos[i], NULL, MS_BIND, NULL) != 0) {
      perror("mount");
      exit(1);
    }
  }
  modulos_ocultos = !mostrar;
}

struct caso {
  char nome[40];
  char *produto[3];
  char *piso[6];
  char **env;
  char pedido[512];
  size_t npedido;
  int modulos; /* 1: registrations shown */
  double meta; /* ratio goal; 0: none */
  int rss;     /* report peak memory */
  double tp[MAX_RODADAS], tf[MAX_RODADAS];
  long rp[MAX_RODADAS], rf[MAX_RODADAS];
};

static int comparar(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}
static double mediana(const double *v, int n) {
  double c[MAX_RODADAS];
  memcpy(c, v, sizeof(double) * (size_t)n);
  qsort(c, (size_t)n, sizeof(double), comparar);
  return n % 2 ? c[n / 2] : (c[n / 2 - 1] + c[n / 2]) / 2;
}
static double mediana_l(const long *v, int n) {
  double c[MAX_RODADAS];
  for (int i = 0; i < n; ++i) c[i] = (double)v[i];
  return mediana(c, n);
}

static char *juntar(const char *a, const char *b) {
  char *r = malloc(strlen(a) + strlen(b) + 1);
  strcpy(r, a);
  strcat(r, b);
  return r;
}

static char *ler_linha(const char *arq) {
  FILE *f = fopen(arq, "r");
  if (!f) {
    perror(arq);
    exit(1);
  }
  char buf[256] = "";
  if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
  fclose(f);
  buf[strcspn(buf, "\r\n")] = 0;
  return strdup(buf);
}

/* The environment of this process with HOME replaced (and DISPLAY set: zenity's stand-in
 * needs none, the host only looks for one). */
static char **ambiente(const char *home) {
  size_t n = 0;
  while (environ[n]) ++n;
  char **e = calloc(n + 3, sizeof *e);
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (strncmp(environ[i], "HOME=", 5) && strncmp(environ[i], "DISPLAY=", 8)) e[k++] = environ[i];
  }
  e[k++] = juntar("HOME=", home);
  e[k++] = "DISPLAY=:0";
  return e;
}

static void quadro(struct caso *c, const char *corpo) {
  size_t n = strlen(corpo);
  c->pedido[0] = (char)(n & 0xff);
  c->pedido[1] = (char)(n >> 8);
  c->pedido[2] = c->pedido[3] = 0;
  memcpy(c->pedido + 4, corpo, n);
  c->npedido = n + 4;
}

int main(int argc, char **argv) {
  const char *bench = NULL, *host = NULL, *softokn = NULL, *dados = NULL, *tabela = NULL, *so = "";
  int rodadas = 31;
  for (int o; (o = getopt(argc, argv, "b:a:s:d:r:o:c:")) != -1;) {
    switch (o) {
      case 'b': bench = optarg; break;
      case 'a': host = optarg; break;
      case 's': softokn = optarg; break;
      case 'd': dados = optarg; break;
      case 'r': rodadas = atoi(optarg); break;
      case 'o': tabela = optarg; break;
      case 'c': so = optarg; break;
      default: return 2;
    }
  }
  if (!bench || !host || !softokn || !dados || rodadas < 1 || rodadas > MAX_RODADAS) {
    fprintf(stderr, "uso: processo -b <bench> -a <kov-assinador> -s <libsoftokn3.so> -d <dados> [-r N] [-o tabela]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int raiz = geteuid() == 0;
  if (raiz) {
    /* Private mount namespace: nothing mounted here is seen outside this process tree. */
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
      perror("unshare");
      return 1;
    }
    pasta_vazia = juntar(dados, "/vazio");
    char *zen = juntar(bench, "/zenity_imediato");
    if (mount(zen, "/usr/bin/zenity", NULL, MS_BIND, NULL) != 0) {
      perror("mount zenity");
      return 1;
    }
    mostrar_modulos(0);
  } else {
    fprintf(stderr, "sem root: só ping e listar com os módulos que a máquina registra\n");
  }

  static struct caso casos[16];
  int nc = 0;
  char *eco = juntar(bench, "/eco_minimo"), *pl = juntar(bench, "/piso_listar"),
       *pm = juntar(bench, "/piso_listar_modulos"), *pa = juntar(bench, "/piso_assinar"),
       *pad = juntar(bench, "/piso_assinar_dialogo"), *plc = juntar(bench, "/piso_listar_chaves"),
       *pab = juntar(bench, "/piso_assinar_busca"),
       *nucleo = juntar(host, "-nucleo");
  char corpo[400];

  struct caso *c = &casos[nc++];
  strcpy(c->nome, "ping");
  c->produto[0] = (char *)host;
  c->piso[0] = eco;
  c->env = ambiente(juntar(dados, "/n1/home"));
  quadro(c, "{\"acao\":\"ping\",\"origem\":\"" ORIGEM "\"}");
  c->meta = 1.3;
  c->rss = 1;

  const int tamanhos[] = {1, 10, 100};
  for (int mod = 0; mod < 2; ++mod) {
    if (mod && !raiz) break;
    for (int i = 0; i < 3; ++i) {
      char base[64];
      snprintf(base, sizeof base, "/n%d", tamanhos[i]);
      char *pasta = juntar(dados, base);
      c = &casos[nc++];
      snprintf(c->nome, sizeof c->nome, "listar %d%s", tamanhos[i], mod ? " + módulos" : "");
      c->produto[0] = (char *)host;
      c->piso[0] = mod ? pm : pl;
      c->piso[1] = (char *)softokn;
      c->piso[2] = juntar(pasta, "/home/.pki/nssdb");
      c->env = ambiente(juntar(pasta, "/home"));
      quadro(c, "{\"acao\":\"listar\",\"origem\":\"" ORIGEM "\"}");
      c->modulos = mod;
      c->meta = 1.5;
      c->rss = !mod && tamanhos[i] == 100;
    }
  }
  for (int i = 0; raiz && i < 3; i += 2) {
    char base[64];
    snprintf(base, sizeof base, "/n%d", tamanhos[i]);
    char *pasta = juntar(dados, base);
    c = &casos[nc++];
    snprintf(c->nome, sizeof c->nome, "assinar %d", tamanhos[i]);
    c->produto[0] = (char *)host;
    c->piso[0] = pa;
    c->piso[1] = (char *)softokn;
    c->piso[2] = juntar(pasta, "/home/.pki/nssdb");
    c->piso[3] = ler_linha(juntar(pasta, "/id"));
    c->env = ambiente(juntar(pasta, "/home"));
    snprintf(corpo, sizeof corpo,
             "{\"acao\":\"assinar\",\"origem\":\"" ORIGEM
             "\",\"dados\":{\"id\":\"%s\",\"hash_b64\":\"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=\","
             "\"documento\":\"contrato.pdf\"}}",
             ler_linha(juntar(pasta, "/fp")));
    quadro(c, corpo);
    c->meta = tamanhos[i] == 1 ? 1.3 : 1.5;
  }

  /* Informative: each against the floor of its request in the same database. */
  for (int i = 0; raiz && i < 4; ++i) {
    static const char *const nomes[] = {"listar 1, núcleo direto", "assinar 1, piso + diálogo",
                                        "listar 100, piso + chaves", "assinar 100, piso + busca + diálogo"};
    static const char *const bases[] = {"listar 1", "assinar 1", "listar 100", "assinar 100"};
    const struct caso *base = NULL;
    for (int k = 0; k < nc && !base; ++k) {
      if (strcmp(casos[k].nome, bases[i]) == 0) base = &casos[k];
    }
    if (!base) break;
    c = &casos[nc++];
    memcpy(c, base, sizeof *c);
    snprintf(c->nome, sizeof c->nome, "%s", nomes[i]);
    if (i == 0) c->produto[0] = nucleo;
    if (i == 1) c->piso[0] = pad;
    if (i == 2) c->piso[0] = plc;
    if (i == 3) {
      c->piso[0] = pab;
      c->piso[3] = ler_linha(juntar(dados, "/n100/fp"));
    }
    c->meta = 0;
    c->rss = 0;
  }

  int mantidos = 0;
  for (int k = 0; k < nc; ++k) {
    if (strncmp(casos[k].nome, so, strlen(so)) == 0) memmove(&casos[mantidos++], &casos[k], sizeof casos[k]);
  }
  nc = mantidos;
  const int aquecimento = 3;
  for (int r = -aquecimento; r < rodadas; ++r) {
    for (int k = 0; k < nc; ++k) {
      c = &casos[k];
      if (raiz) mostrar_modulos(c->modulos);
      struct medida p, f;
      /* Alternate which goes first, so neither always runs on a cache the other warmed. */
      if (r % 2) {
        p = rodada(c->produto, c->env, c->pedido, c->npedido, 0);
        f = rodada(c->piso, c->env, c->pedido, c->npedido, 0);
      } else {
        f = rodada(c->piso, c->env, c->pedido, c->npedido, 0);
        p = rodada(c->produto, c->env, c->pedido, c->npedido, 0);
      }
      if (!p.certo || !f.certo) {
        fprintf(stderr, "%s: resposta errada do %s\n", c->nome, p.certo ? "piso" : "produto");
        return 1;
      }
      if (r < 0) continue;
      c->tp[r] = p.us;
      c->tf[r] = f.us;
    }
  }
  /* Peak memory, in rounds of their own after the timed ones. */
  const int rodadas_rss = rodadas < 5 ? rodadas : 5;
  for (int r = 0; r < rodadas_rss; ++r) {
    for (int k = 0; k < nc; ++k) {
      c = &casos[k];
      if (!c->rss) continue;
      if (raiz) mostrar_modulos(c->modulos);
      c->rp[r] = rodada(c->produto, c->env, c->pedido, c->npedido, 1).rss_kb;
      c->rf[r] = rodada(c->piso, c->env, c->pedido, c->npedido, 1).rss_kb;
    }
  }
  if (raiz) mostrar_modulos(1);

  FILE *md = tabela ? fopen(tabela, "w") : NULL;
  printf("rodadas: %d (medianas, parede)\n", rodadas);
  printf("%-38s %10s %10s %8s %8s\n", "pedido", "produto", "piso", "razão", "meta");
  for (int k = 0; k < nc; ++k) {
    c = &casos[k];
    double a = mediana(c->tp, rodadas) / 1000, b = mediana(c->tf, rodadas) / 1000, x = a / b;
    if (c->meta == 0) {
      printf("%-38s %8.2fms %8.2fms %7.2fx  (informativa)\n", c->nome, a, b, x);
      if (md) fprintf(md, "| %s | %.2f ms | %.2f ms | %.2f× | informative |\n", c->nome, a, b, x);
      continue;
    }
    printf("%-38s %8.2fms %8.2fms %7.2fx  <=%.1fx %s\n", c->nome, a, b, x, c->meta,
           x <= c->meta ? "cumprida" : "NÃO cumprida");
    if (md) {
      fprintf(md, "| %s | %.2f ms | %.2f ms | %.2f× | ≤ %.1f×: %s |\n", c->nome, a, b, x, c->meta,
              x <= c->meta ? "met" : "not met");
    }
  }
  for (int k = 0; k < nc; ++k) {
    c = &casos[k];
    if (!c->rss) continue;
    double a = mediana_l(c->rp, rodadas_rss), b = mediana_l(c->rf, rodadas_rss), x = a / b;
    printf("%-38s %8.0fKB %8.0fKB %7.2fx  <=2.0x %s\n", c->nome, a, b, x, x <= 2 ? "cumprida" : "NÃO cumprida");
    if (md) {
      fprintf(md, "| %s, peak RSS | %.0f KiB | %.0f KiB | %.2f× | ≤ 2.0×: %s |\n", c->nome, a, b, x,
              x <= 2 ? "met" : "not met");
    }
  }
  if (md) fclose(md);
  return 0;
}
