/* spawn PROGRAM [ARG...]: forks, runs PROGRAM with these arguments and this
 * environment in the child, waits for it and exits with its status (128 +
 * the signal's number when a signal ended it). The least any launcher pays
 * that stays to supervise the program. */
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) < 0) return 126;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
