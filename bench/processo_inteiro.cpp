// Whole-process benchmark: start the program, send one ping frame, read the answer, wait
// for the exit. The host and a minimal static C echo run interleaved in the same run, so
// machine noise hits both alike; prints both medians and their ratio.
//
// Usage: processo_inteiro [rodadas] [host] [eco]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string quadro(const std::string& corpo) {
  std::string q(4, '\0');
  const auto n = static_cast<std::uint32_t>(corpo.size());
  for (int i = 0; i < 4; ++i) q[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return q + corpo;
}

const std::string pedido =
    quadro(R"({"acao":"ping","origem":"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi"})");
const std::string esperado = quadro(R"({"ok":true,"dados":{"protocolo":2,"versao":"1.4.1"}})");

struct Medida {
  double parede;  // wall-clock microseconds, spawn to reaped
  double cpu;     // the child's user + system CPU microseconds (less sensitive to load)
  bool certo;
};

// One round: spawn, one frame in, read the answer, close stdin, wait.
Medida rodada(const char* programa) {
  const auto inicio = std::chrono::steady_clock::now();
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_adddup2(&acoes, in[0], 0);
  posix_spawn_file_actions_adddup2(&acoes, out[1], 1);
  posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(programa),
                  const_cast<char*>("chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi/"), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, programa, &acoes, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&acoes);
  close(in[0]);
  close(out[1]);
  if (write(in[1], pedido.data(), pedido.size()) != static_cast<ssize_t>(pedido.size())) std::abort();
  std::string resposta;
  char buf[256];
  while (resposta.size() < esperado.size()) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    resposta.append(buf, static_cast<std::size_t>(n));
  }
  // The browser closes the host's input once the answer has arrived.
  close(in[1]);
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  int st;
  rusage uso{};
  wait4(pid, &st, 0, &uso);
  const auto fim = std::chrono::steady_clock::now();
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return {std::chrono::duration<double, std::micro>(fim - inicio).count(), us(uso.ru_utime) + us(uso.ru_stime),
          resposta.compare(esperado) == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0};
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rodadas = argc > 1 ? std::atoi(argv[1]) : 500;
  const char* host = argc > 2 ? argv[2] : KOV_ASSINADOR;
  const char* eco = argc > 3 ? argv[3] : KOV_ECO_MINIMO;
  signal(SIGPIPE, SIG_IGN);
  for (int i = 0; i < 20; ++i) {  // warm the page cache and the dynamic loader's files
    (void)rodada(host);
    (void)rodada(eco);
  }
  std::vector<double> ph, pe, ch, ce;
  for (int i = 0; i < rodadas; ++i) {
    const Medida a = rodada(host);
    const Medida b = rodada(eco);
    if (!a.certo || !b.certo) {
      std::fprintf(stderr, "resposta errada (%s)\n", a.certo ? eco : host);
      return 1;
    }
    ph.push_back(a.parede);
    pe.push_back(b.parede);
    ch.push_back(a.cpu);
    ce.push_back(b.cpu);
  }
  std::printf("rodadas: %d\n", rodadas);
  std::printf("%-28s %12s %12s\n", "", "parede (us)", "CPU (us)");
  std::printf("%-28s %12.0f %12.0f\n", "kov-assinador", mediana(ph), mediana(ch));
  std::printf("%-28s %12.0f %12.0f\n", "eco mínimo (C estático)", mediana(pe), mediana(ce));
  std::printf("%-28s %11.2fx %11.2fx\n", "razão (medianas)", mediana(ph) / mediana(pe), mediana(ch) / mediana(ce));
  return 0;
}
