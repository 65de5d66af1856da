/* Times whole processes, alternating between commands round by round.
 *
 *   runner [-n RUNS] [-w WARMUP] [-b LABEL=SETUP]... [-r LABEL/LABEL]... LABEL=COMMAND ...
 *   runner -p COMMAND
 *
 * COMMAND is split at blanks and started without a shell, unless it begins
 * with "sh:", in which case the rest is given to /bin/sh -c. Leading words
 * of the form NAME=VALUE are set in the command's environment, as a shell
 * would, so that no program stands between the runner and the command.
 * Standard input, output and error are /dev/null.
 *
 * Each of WARMUP rounds, then RUNS rounds, starts every command once; the
 * starting command rotates from round to round so that no command always runs
 * right after another. Wall time runs from just before fork to just after the
 * child is reaped. Per command one line is printed:
 *
 *   LABEL MEDIAN_S MIN_S MAX_S RATIO MAXRSS_KB CPU_S
 *
 * RATIO is the median over rounds of the first command's time divided by this
 * command's time in the same round (below 1: the first command was faster).
 * MAXRSS_KB is the largest ru_maxrss that wait4 reported over all runs: the
 * largest single process of the run, the command itself or one of the
 * children it waited for. CPU_S is the median of user + system time of the
 * run, the children it waited for included.
 *
 * -b LABEL=SETUP runs SETUP (a COMMAND as above) before every run of LABEL,
 * warm-up rounds included, outside the timed span: for state a command
 * must find fresh each time, such as an empty directory.
 *
 * -r A/B prints, after the per-command lines, one line
 *
 *   A/B RATIO
 *
 * RATIO being the median over rounds of A's time divided by B's time in the
 * same round, for comparisons that do not involve the first command.
 *
 * With -p the command runs once and its own peak resident set (VmHWM) is
 * sampled from /proc while it runs; the last sample before it exits is
 * printed in KiB. That leaves out the children, unlike ru_maxrss.
 *
 * Any command that does not exit with status 0 stops the runner with status 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_COMMANDS 16
#define MAX_ARGS 64
#define MAX_RUNS 1000
#define MAX_PAIRS 32

struct command {
  const char *label;
  char *env[MAX_ARGS];
  char *argv[MAX_ARGS];
  struct command *setup;
  double seconds[MAX_RUNS];
  double ratio[MAX_RUNS];
  double cpu[MAX_RUNS];
  double last_cpu;
  long maxrss_kb;
};

static struct command commands[MAX_COMMANDS];
static int command_count;
static struct command setups[MAX_COMMANDS];
static int setup_count;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* NAME=VALUE with NAME a shell variable name. */
static int is_assignment(const char *word) {
  if (!(*word == '_' || (*word >= 'A' && *word <= 'Z') || (*word >= 'a' && *word <= 'z'))) return 0;
  while (*word == '_' || (*word >= 'A' && *word <= 'Z') || (*word >= 'a' && *word <= 'z') ||
         (*word >= '0' && *word <= '9'))
    ++word;
  return *word == '=';
}

static void parse(struct command *c, char *text) {
  int n = 0, e = 0;
  if (strncmp(text, "sh:", 3) == 0) {
    c->argv[n++] = "/bin/sh";
    c->argv[n++] = "-c";
    c->argv[n++] = text + 3;
  } else {
    for (char *word = strtok(text, " "); word; word = strtok(NULL, " ")) {
      if (n == MAX_ARGS - 1 || e == MAX_ARGS - 1) {
        fprintf(stderr, "runner: too many words in a command\n");
        exit(2);
      }
      if (n == 0 && is_assignment(word)) {
        c->env[e++] = word;
      } else {
        c->argv[n++] = word;
      }
    }
  }
  if (n == 0) {
    fprintf(stderr, "runner: empty command\n");
    exit(2);
  }
  c->argv[n] = NULL;
  c->env[e] = NULL;
}

static pid_t start(struct command *c) {
  pid_t pid = fork();
  if (pid < 0) {
    perror("runner: fork");
    exit(1);
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
    for (char **e = c->env; *e; ++e) putenv(*e);
    execvp(c->argv[0], c->argv);
    _exit(127);
  }
  return pid;
}

static void check_status(struct command *c, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  fprintf(stderr, "runner: %s failed (%s %d)\n", c->label,
          WIFEXITED(status) ? "exit status" : "signal",
          WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  exit(1);
}

/* One run; returns its wall time. */
static double run(struct command *c) {
  double begin = now();
  pid_t pid = start(c);
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("runner: wait4");
      exit(1);
    }
  }
  double seconds = now() - begin;
  check_status(c, status);
  if (usage.ru_maxrss > c->maxrss_kb) c->maxrss_kb = usage.ru_maxrss;
  c->last_cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
                (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
  return seconds;
}

/* One run after its setup, which is not timed; returns the run's wall time. */
static double run_timed(struct command *c) {
  if (c->setup) run(c->setup);
  return run(c);
}

static int compare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double median(double *values, int n) {
  double sorted[MAX_RUNS];
  memcpy(sorted, values, (size_t)n * sizeof(double));
  qsort(sorted, (size_t)n, sizeof(double), compare);
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

static long read_hwm_kb(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  long kb = -1;
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, "VmHWM:", 6) == 0) kb = strtol(line + 6, NULL, 10);
  }
  fclose(f);
  return kb;
}

/* Samples the command's own VmHWM every 200 us until it has exited. */
static int peak(char *text) {
  struct command *c = &commands[0];
  c->label = text;
  parse(c, text);
  pid_t pid = start(c);
  long hwm = -1;
  for (;;) {
    long kb = read_hwm_kb(pid);
    if (kb > hwm) hwm = kb;
    siginfo_t info = {0};
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    const struct timespec pause = {0, 200000};
    nanosleep(&pause, NULL);
  }
  int status;
  waitpid(pid, &status, 0);
  check_status(c, status);
  printf("%ld\n", hwm);
  return 0;
}

/* Splits LABEL=COMMAND at the first "="; returns COMMAND. */
static char *split_label(char *text, const char **label) {
  char *eq = strchr(text, '=');
  if (!eq) {
    fprintf(stderr, "runner: LABEL=COMMAND expected: %s\n", text);
    exit(2);
  }
  *eq = '\0';
  *label = text;
  return eq + 1;
}

static struct command *find(const char *label) {
  for (int i = 0; i < command_count; ++i)
    if (strcmp(commands[i].label, label) == 0) return &commands[i];
  fprintf(stderr, "runner: no command labelled %s\n", label);
  exit(2);
}

int main(int argc, char **argv) {
  int runs = 10, warmup = 1;
  char *pairs[MAX_PAIRS];
  const struct command *pair[MAX_PAIRS][2];
  int pair_count = 0;
  int opt;
  while ((opt = getopt(argc, argv, "n:w:p:b:r:")) != -1) {
    switch (opt) {
      case 'n': runs = atoi(optarg); break;
      case 'w': warmup = atoi(optarg); break;
      case 'p': return peak(optarg);
      case 'b':
        if (setup_count == MAX_COMMANDS) {
          fprintf(stderr, "runner: too many setups\n");
          return 2;
        }
        struct command *s = &setups[setup_count++];
        parse(s, split_label(optarg, &s->label));
        break;
      case 'r':
        if (pair_count == MAX_PAIRS || !strchr(optarg, '/')) {
          fprintf(stderr, "runner: -r A/B expected, at most %d times\n", MAX_PAIRS);
          return 2;
        }
        pairs[pair_count++] = optarg;
        break;
      default:
        fprintf(stderr,
                "usage: runner [-n RUNS] [-w WARMUP] [-b LABEL=SETUP]... [-r LABEL/LABEL]... LABEL=COMMAND ...\n"
                "       runner -p COMMAND\n");
        return 2;
    }
  }
  if (runs < 1 || runs > MAX_RUNS || warmup < 0 || optind >= argc || argc - optind > MAX_COMMANDS) {
    fprintf(stderr, "runner: bad arguments\n");
    return 2;
  }
  for (int i = optind; i < argc; ++i) {
    struct command *c = &commands[command_count++];
    parse(c, split_label(argv[i], &c->label));
  }
  for (int i = 0; i < setup_count; ++i) find(setups[i].label)->setup = &setups[i];
  for (int p = 0; p < pair_count; ++p) {
    char name[256];
    snprintf(name, sizeof(name), "%s", pairs[p]);
    char *slash = strchr(name, '/');
    *slash = '\0';
    pair[p][0] = find(name);
    pair[p][1] = find(slash + 1);
  }
  for (int round = 0; round < warmup + runs; ++round) {
    double t[MAX_COMMANDS], cpu[MAX_COMMANDS];
    for (int k = 0; k < command_count; ++k) {
      int i = (round + k) % command_count;
      t[i] = run_timed(&commands[i]);
      cpu[i] = commands[i].last_cpu;
    }
    if (round < warmup) continue;
    int r = round - warmup;
    for (int i = 0; i < command_count; ++i) {
      commands[i].seconds[r] = t[i];
      commands[i].ratio[r] = t[0] / t[i];
      commands[i].cpu[r] = cpu[i];
    }
  }
  for (int i = 0; i < command_count; ++i) {
    struct command *c = &commands[i];
    double lo = c->seconds[0], hi = c->seconds[0];
    for (int r = 1; r < runs; ++r) {
      if (c->seconds[r] < lo) lo = c->seconds[r];
      if (c->seconds[r] > hi) hi = c->seconds[r];
    }
    printf("%s %.6f %.6f %.6f %.4f %ld %.6f\n", c->label, median(c->seconds, runs), lo, hi,
           median(c->ratio, runs), c->maxrss_kb, median(c->cpu, runs));
  }
  for (int p = 0; p < pair_count; ++p) {
    double ratio[MAX_RUNS];
    for (int r = 0; r < runs; ++r) ratio[r] = pair[p][0]->seconds[r] / pair[p][1]->seconds[r];
    printf("%s %.4f\n", pairs[p], median(ratio, runs));
  }
  return 0;
}
