/*
 * Starts child processes with posix_spawn from a Lancamento: descriptor actions in their given
 * order, SIGPIPE disposition and mask, an optional process group of its own, and an environment
 * either given or inherited. executar builds on lancar. It points the child's output and error at
 * one pipe, reads that pipe to end of file and only then reaps the child.
 */
#include "apoio/processo.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kov::teste {

int lancar(const Lancamento& l, pid_t& pid) {
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  for (const Descritor& d : l.descritores) {
    if (d.nosso >= 0) {
      // With dup2 the child gets a copy of our descriptor; otherwise the file is opened in the
      // child with `modo`, and created as 0644 when the mode asks for creation.
      posix_spawn_file_actions_adddup2(&acoes, d.nosso, d.alvo);
    } else {
      posix_spawn_file_actions_addopen(&acoes, d.alvo, d.arquivo.c_str(), d.modo, 0644);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  short flags = 0;
  if (l.sigpipePadrao) {
    posix_spawnattr_setsigdefault(&attr, &sigpipe);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  if (l.sigpipeBloqueado) {
    posix_spawnattr_setsigmask(&attr, &sigpipe);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  if (l.grupoProprio) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  // Local copies give the writable char* arrays the spawn call needs, and they live until it
  // returns.
  std::vector<std::string> todos = l.argv;
  std::vector<char*> argv;
  for (auto& a : todos) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> amb;
  if (l.ambiente != nullptr) amb = *l.ambiente;
  std::vector<char*> envp;
  for (auto& e : amb) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** ambiente = l.ambiente != nullptr ? envp.data() : environ;

  const int rc = l.buscarNoPath ? posix_spawnp(&pid, argv[0], &acoes, &attr, argv.data(), ambiente)
                                : posix_spawn(&pid, argv[0], &acoes, &attr, argv.data(), ambiente);
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&attr);
  // On failure pid is set to -1, so the caller never holds a stale value.
  if (rc != 0) pid = -1;
  return rc;
}

int executar(const std::vector<std::string>& argv, std::string* saida) {
  int canal[2];
  if (pipe2(canal, O_CLOEXEC) != 0) return -1;
  Lancamento l;
  l.argv = argv;
  // {0} opens /dev/null read-only as standard input, and both outputs share the pipe's write end.
  l.descritores = {{0}, {1, canal[1]}, {2, canal[1]}};
  l.buscarNoPath = true;
  pid_t pid = 0;
  const int e = lancar(l, pid);
  // Our copy of the write end must be closed, or read never sees end of file.
  close(canal[1]);
  std::string texto;
  char buf[4096];
  ssize_t n;
  while ((n = read(canal[0], buf, sizeof buf)) > 0) texto.append(buf, static_cast<std::size_t>(n));
  close(canal[0]);
  if (e != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  if (saida) *saida = texto;
  // For example, a child killed by SIGKILL (9) gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace kov::teste
