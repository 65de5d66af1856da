/* The probe: the main program that the end-to-end tests pack. It reports what
 * it was given and what it finds on standard output, one item per line, and
 * acts on requests passed in environment variables, so that its arguments
 * stay free for the argument tests.
 *
 * Report lines, in this order:
 *   argc=N
 *   arg[I]=<text>                  every argument, index I from 0
 *   env[NAME]=<text> or env[NAME]!  the launcher's four variables, then those
 *                                  PROBE_ENV names; "!" = unset
 *   ppid=N  pid=N  exe=<text>       parent pid, own pid, /proc/self/exe
 *   blocked=N,N  ignored=N,N        signals 1..31 blocked or ignored at start
 *   entry <path> file MODE SIZE CRC  one line per entry below PROBE_LIST,
 *   entry <path> dir MODE            sorted by path; MODE in octal, CRC the
 *   entry <path> link <target>       CRC-32 of the content in hex
 *   list-error=ERRNO                 PROBE_LIST could not be read
 *   grandchild=N                     PROBE_FORK_GRANDCHILD: the grandchild
 * Text between < and > shows bytes 0x21..0x7e (but \ < >) as they are and
 * every other byte as \xHH, so blanks and empty texts stay visible.
 *
 * Requests, acted on in this order (PROBE_ENV=NAME,NAME: report these
 * variables too, with the launcher's):
 *   PROBE_IGNORE=TERM,INT,QUIT  ignore these signals (PROBE_IGNORE_TERM=1: TERM)
 *   PROBE_CATCH=TERM,USR1       catch these signals: each one caught writes
 *                               "caught=N" on standard output, then the probe
 *                               goes on, or exits at once with
 *                               PROBE_CATCH_EXIT when that is set
 *   PROBE_LIST=DIR              list the tree below DIR; SELF: the directory
 *                               that holds this program
 *   PROBE_FORK_GRANDCHILD=1     fork a process that sleeps
 *                               PROBE_GRANDCHILD_SLEEP seconds (default 60)
 *   PROBE_READY=FILE            create FILE once all of the above is done and
 *                               the report is written out
 *   PROBE_SLEEP=SECONDS         sleep (fractions allowed); signals that end the
 *                               process still do
 *   PROBE_KILL_SELF=SIG         end by signal SIG (a number or a name: TERM),
 *                               without a core file when PROBE_NO_CORE=1
 *   PROBE_EXIT=N                exit status (default 0)
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static void print_text(const char* text) {
  putchar('<');
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    if (*p > 0x20 && *p < 0x7f && *p != '\\' && *p != '<' && *p != '>') putchar(*p);
    else printf("\\x%02x", *p);
  }
  putchar('>');
}

static void print_variable(const char* name) {
  const char* value = getenv(name);
  printf("env[%s]", name);
  if (value) {
    putchar('=');
    print_text(value);
  } else {
    putchar('!');
  }
  putchar('\n');
}

static const struct {
  const char* name;
  int number;
} signal_names[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT}, {"KILL", SIGKILL},
    {"USR1", SIGUSR1}, {"SEGV", SIGSEGV}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"TERM", SIGTERM},
    {"CHLD", SIGCHLD}, {"CONT", SIGCONT}, {"WINCH", SIGWINCH}, {"ALRM", SIGALRM},
};

/* A signal by name ("TERM", "SIGTERM") or number; 0 when unknown. */
static int signal_number(const char* text, size_t length) {
  if (length > 3 && strncmp(text, "SIG", 3) == 0) {
    text += 3;
    length -= 3;
  }
  if (length > 0 && text[0] >= '0' && text[0] <= '9') return atoi(text);
  for (size_t i = 0; i < sizeof signal_names / sizeof signal_names[0]; ++i) {
    if (strlen(signal_names[i].name) == length && strncmp(signal_names[i].name, text, length) == 0)
      return signal_names[i].number;
  }
  return 0;
}

static int catch_exit_status = -1;

/* Only async-signal-safe calls: the number is formatted by hand. */
static void on_caught(int number) {
  char line[32] = "caught=";
  size_t n = strlen(line);
  if (number >= 10) line[n++] = (char)('0' + number / 10);
  line[n++] = (char)('0' + number % 10);
  line[n++] = '\n';
  ssize_t written = write(STDOUT_FILENO, line, n);
  (void)written;
  if (catch_exit_status >= 0) _exit(catch_exit_status);
}

/* Sets the disposition of every signal named in the comma-separated list. */
static void handle_signals(const char* list, void (*handler)(int)) {
  while (*list) {
    size_t length = strcspn(list, ",");
    int number = signal_number(list, length);
    if (number > 0) {
      struct sigaction action;
      memset(&action, 0, sizeof action);
      action.sa_handler = handler;
      sigemptyset(&action.sa_mask);
      sigaction(number, &action, NULL);
    }
    list += length;
    if (*list == ',') ++list;
  }
}

/* CRC-32 (the zlib polynomial), bit by bit: the probe has no dependencies. */
static uint32_t crc32_update(uint32_t crc, const unsigned char* bytes, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

static int file_crc(const char* path, uint32_t* crc) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  unsigned char buffer[65536];
  ssize_t n;
  *crc = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) *crc = crc32_update(*crc, buffer, (size_t)n);
  close(fd);
  return n < 0 ? -1 : 0;
}

/* Relative paths found below the listed directory. */
static char** found;
static size_t found_count, found_capacity;

static void remember(const char* path) {
  if (found_count == found_capacity) {
    found_capacity = found_capacity ? 2 * found_capacity : 64;
    found = realloc(found, found_capacity * sizeof *found);
    if (!found) abort();
  }
  found[found_count] = strdup(path);
  if (!found[found_count]) abort();
  ++found_count;
}

static char* join(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  char* joined = malloc(la + lb + 2);
  if (!joined) abort();
  memcpy(joined, a, la);
  joined[la] = '/';
  memcpy(joined + la + 1, b, lb + 1);
  return joined;
}

/* Collects the entries below root/relative (relative "" = root itself); links
 * are listed, never followed. */
static int collect(const char* root, const char* relative) {
  char* directory = *relative ? join(root, relative) : strdup(root);
  DIR* stream = opendir(directory);
  if (!stream) {
    free(directory);
    return -1;
  }
  struct dirent* item;
  while ((item = readdir(stream)) != NULL) {
    if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
    char* child = *relative ? join(relative, item->d_name) : strdup(item->d_name);
    char* full = join(root, child);
    struct stat st;
    remember(child);
    if (lstat(full, &st) == 0 && S_ISDIR(st.st_mode)) collect(root, child);
    free(full);
    free(child);
  }
  closedir(stream);
  free(directory);
  return 0;
}

static int by_name(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

static void list_tree(const char* root) {
  if (collect(root, "") != 0) {
    printf("list-error=%d\n", errno);
    return;
  }
  qsort(found, found_count, sizeof *found, by_name);
  for (size_t i = 0; i < found_count; ++i) {
    char* full = join(root, found[i]);
    struct stat st;
    printf("entry ");
    print_text(found[i]);
    if (lstat(full, &st) != 0) {
      printf(" gone\n");
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(full, target, sizeof target - 1);
      target[n < 0 ? 0 : n] = '\0';
      printf(" link ");
      print_text(target);
      putchar('\n');
    } else if (S_ISDIR(st.st_mode)) {
      printf(" dir %04o\n", (unsigned)(st.st_mode & 07777));
    } else if (S_ISREG(st.st_mode)) {
      uint32_t crc = 0;
      if (file_crc(full, &crc) != 0) printf(" file %04o %lld unreadable\n", (unsigned)(st.st_mode & 07777), (long long)st.st_size);
      else printf(" file %04o %lld %08x\n", (unsigned)(st.st_mode & 07777), (long long)st.st_size, (unsigned)crc);
    } else {
      printf(" other %04o\n", (unsigned)(st.st_mode & 07777));
    }
    free(full);
  }
}

static void sleep_seconds(double seconds) {
  if (seconds <= 0) return;
  struct timespec left;
  left.tv_sec = (time_t)seconds;
  left.tv_nsec = (long)((seconds - (double)left.tv_sec) * 1e9);
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

static char self_path[4096];

/* Signals 1..31 that `test` finds set, as "N,N,..." (empty when none). */
static void print_signal_set(const char* label, int (*test)(int)) {
  printf("%s=", label);
  const char* separator = "";
  for (int number = 1; number < 32; ++number) {
    if (test(number)) {
      printf("%s%d", separator, number);
      separator = ",";
    }
  }
  putchar('\n');
}

static sigset_t blocked_at_start;
static int blocked_at_start_test(int number) { return sigismember(&blocked_at_start, number) == 1; }
static int ignored_now_test(int number) {
  struct sigaction action;
  return sigaction(number, NULL, &action) == 0 && action.sa_handler == SIG_IGN;
}

int main(int argc, char** argv) {
  const char* request;

  /* What the launcher handed on, before any request changes it. */
  sigprocmask(SIG_BLOCK, NULL, &blocked_at_start);
  printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) {
    printf("arg[%d]=", i);
    print_text(argv[i]);
    putchar('\n');
  }
  print_variable("QUOBIX_ONEFILE_PARENT");
  print_variable("QUOBIX_ONEFILE_START");
  print_variable("QUOBIX_ONEFILE_DIRECTORY");
  print_variable("QUOBIX_ORIGINAL_ARGV0");
  if ((request = getenv("PROBE_ENV")) != NULL) {
    char names[4096];
    snprintf(names, sizeof names, "%s", request);
    for (char* name = strtok(names, ","); name; name = strtok(NULL, ",")) print_variable(name);
  }
  printf("ppid=%d\npid=%d\n", (int)getppid(), (int)getpid());
  ssize_t n = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
  self_path[n < 0 ? 0 : n] = '\0';
  printf("exe=");
  print_text(self_path);
  putchar('\n');
  print_signal_set("blocked", blocked_at_start_test);
  print_signal_set("ignored", ignored_now_test);

  if ((request = getenv("PROBE_IGNORE")) != NULL) handle_signals(request, SIG_IGN);
  if ((request = getenv("PROBE_CATCH_EXIT")) != NULL) catch_exit_status = atoi(request);
  if ((request = getenv("PROBE_CATCH")) != NULL) handle_signals(request, on_caught);
  if ((request = getenv("PROBE_IGNORE_TERM")) != NULL && strcmp(request, "1") == 0) signal(SIGTERM, SIG_IGN);

  if ((request = getenv("PROBE_LIST")) != NULL) {
    if (strcmp(request, "SELF") == 0) {
      char* slash = strrchr(self_path, '/');
      if (slash) *slash = '\0';
      request = self_path;
    }
    list_tree(request);
  }

  if ((request = getenv("PROBE_FORK_GRANDCHILD")) != NULL && strcmp(request, "1") == 0) {
    fflush(stdout);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      const char* seconds = getenv("PROBE_GRANDCHILD_SLEEP");
      sleep_seconds(seconds ? atof(seconds) : 60);
      _exit(0);
    }
    printf("grandchild=%d\n", (int)grandchild);
  }

  fflush(stdout);
  fflush(stderr);
  if ((request = getenv("PROBE_READY")) != NULL) {
    int fd = open(request, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
  }

  if ((request = getenv("PROBE_SLEEP")) != NULL) sleep_seconds(atof(request));

  if ((request = getenv("PROBE_KILL_SELF")) != NULL) {
    int number = signal_number(request, strlen(request));
    if (number > 0) {
      if ((request = getenv("PROBE_NO_CORE")) != NULL && strcmp(request, "1") == 0) {
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
      }
      signal(number, SIG_DFL);
      raise(number);
      /* A signal that did not end the process (blocked or stopped): carry on. */
    }
  }

  request = getenv("PROBE_EXIT");
  return request ? atoi(request) : 0;
}
