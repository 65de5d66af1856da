#include "fuzz/harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <set>
#include <string>

#include "launcher/launcher.h"

// Sanitizer and coverage hooks, weak so that the harness also links into a
// build without sanitizers or without coverage instrumentation.
extern "C" {
void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));
int __lsan_do_recoverable_leak_check() __attribute__((weak));
// The inline 8-bit coverage counters of every instrumented object, one array
// bounded by these linker-made symbols (present in a -fsanitize=fuzzer build).
extern uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));

// The real calls behind the link-time wrappers (-Wl,--wrap=NAME).
FILE* __real_fopen(const char* path, const char* mode);
int __real_open(const char* path, int flags, ...);
int __real_creat(const char* path, mode_t mode);
int __real_mkdir(const char* path, mode_t mode);
int __real_symlink(const char* target, const char* link_path);
int __real_unlink(const char* path);
int __real_rmdir(const char* path);
int __real_rename(const char* old_path, const char* new_path);
[[noreturn]] void __real_exit(int status);
}

namespace quobix::fuzz {
namespace {

// ---- Limits of one child run -------------------------------------------------

// Longer than any honest run of a 16 KiB input (at most some hundred MiB of
// decoded data); a child still running then is a hang.
constexpr unsigned CHILD_TIME_LIMIT_SECONDS = 20;
// Every file the child writes stays below this: a payload that decodes to
// more makes fwrite fail (EFBIG, SIGXFSZ ignored), which the launcher reports
// as the unpack error, an expected end.
constexpr rlim_t CHILD_FILE_SIZE_LIMIT = 1 << 20;
// Exit statuses the child uses for what the parent must report.
constexpr int ESCAPE_STATUS = 86;  // a wrapper saw a write outside the target directory
constexpr int LEAK_STATUS = 87;    // the leak check found unreachable memory
// What a packed stream-mode input puts in front of the payload.
constexpr char PROGRAM_IMAGE[] = "\x7f" "ELF quobix fuzz program image";
constexpr char CANARY_TEXT[] = "the sentinel must stay untouched\n";

// ---- Sandbox (parent) ------------------------------------------------------------

// root/sandbox/in-XXXXXX/target is one input's target directory; root/sentinel
// holds the canary. A link "../../../sentinel" from the target directory
// reaches the sentinel, so the seeds exercise removal next to it.
struct Sandbox {
  pid_t owner = 0;
  std::string root, sandbox, sentinel, canary, temp_directory, working_directory;
};
Sandbox box;
bool leak_checking = false;

// Coverage counters of the child, copied back to the parent (see merge_coverage).
uint8_t* shared_counters = nullptr;
size_t counter_count = 0;

std::string temp_base() {
  const char* base = getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

[[noreturn]] void setup_failure(const char* what) {
  fprintf(stderr, "quobix-fuzz: %s: %s\n", what, strerror(errno));
  abort();
}

void remove_sandbox_at_exit() {
  if (getpid() != box.owner) return;
  std::error_code ignored;
  std::filesystem::remove_all(box.root, ignored);
}

void set_up_sandbox() {
  if (box.owner != 0) return;
  box.owner = getpid();
  box.temp_directory = temp_base();
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) setup_failure("getcwd");
  box.working_directory = cwd;
  std::string pattern = box.temp_directory + "/quobix-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) setup_failure("mkdtemp");
  box.root = pattern;
  box.sandbox = box.root + "/sandbox";
  box.sentinel = box.root + "/sentinel";
  box.canary = box.sentinel + "/canary";
  if (mkdir(box.sandbox.c_str(), 0700) != 0 || mkdir(box.sentinel.c_str(), 0700) != 0) {
    setup_failure("mkdir");
  }
  FILE* canary = fopen(box.canary.c_str(), "w");
  if (!canary || fputs(CANARY_TEXT, canary) < 0 || fclose(canary) != 0) setup_failure("canary");
  atexit(remove_sandbox_at_exit);

  uint8_t* counters_start = __start___sancov_cntrs;
  uint8_t* counters_stop = __stop___sancov_cntrs;
  if (counters_start && counters_stop > counters_start) {
    counter_count = static_cast<size_t>(counters_stop - counters_start);
    void* shared = mmap(nullptr, counter_count + 1, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) setup_failure("mmap");
    shared_counters = static_cast<uint8_t*>(shared);
  }
}

// ---- Coverage across the fork ------------------------------------------------------
// The child's coverage counters would die with it, and the fuzzer would be
// blind to everything the payload path does. The child copies its counters
// into shared memory on every way out it survives long enough for (its end,
// exit, abort, a sanitizer report); the parent folds them into its own.

void publish_coverage() {
  if (!shared_counters) return;
  memcpy(shared_counters, __start___sancov_cntrs, counter_count);
  shared_counters[counter_count] = 1;
}

void merge_coverage() {
  if (!shared_counters || !shared_counters[counter_count]) return;
  for (size_t i = 0; i < counter_count; ++i) {
    if (shared_counters[i] > __start___sancov_cntrs[i]) __start___sancov_cntrs[i] = shared_counters[i];
  }
}

// ---- Write guard (child) -------------------------------------------------------------

struct Guard {
  bool active = false;
  std::string target;       // the target directory as the launcher names it
  std::string target_real;  // the same with every link of its parents resolved
};
Guard guard;

[[noreturn]] void report_escape(const char* call, const char* path, const char* why) {
  dprintf(2, "quobix-fuzz: %s(\"%s\") %s (target directory %s)\n", call, path, why,
          guard.target.c_str());
  publish_coverage();
  _exit(ESCAPE_STATUS);
}

bool has_dot_dot_component(const char* path) {
  for (const char* component = path;;) {
    const char* slash = strchr(component, '/');
    size_t length = slash ? static_cast<size_t>(slash - component) : strlen(component);
    if (length == 2 && component[0] == '.' && component[1] == '.') return true;
    if (!slash) return false;
    component = slash + 1;
  }
}

// true for the target directory itself (when allowed) or a path textually
// below it without a ".." component.
bool lexically_inside(const char* path, bool allow_target) {
  size_t n = guard.target.size();
  if (strncmp(path, guard.target.c_str(), n) != 0) return false;
  if (path[n] == '\0') return allow_target;
  return path[n] == '/' && !has_dot_dot_component(path + n + 1);
}

// true when the directory that holds `path` resolves to the target directory
// or below, or does not exist (then the call fails and writes nothing).
bool parent_resolves_inside(const char* path) {
  std::string parent(path);
  size_t slash = parent.find_last_of('/');
  if (slash == std::string::npos) return false;
  parent.resize(slash == 0 ? 1 : slash);
  char resolved[PATH_MAX];
  if (!realpath(parent.c_str(), resolved)) return true;
  size_t n = guard.target_real.size();
  return strncmp(resolved, guard.target_real.c_str(), n) == 0 &&
         (resolved[n] == '\0' || resolved[n] == '/');
}

bool is_link(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
}

// A call that creates, truncates or removes `path` must stay inside the
// target directory; `writes_content` calls must not go through a link either.
void check_write(const char* call, const char* path, bool allow_target, bool writes_content) {
  if (!guard.active) return;
  if (!lexically_inside(path, allow_target)) report_escape(call, path, "names a path outside");
  if (guard.target == path) return;  // its parent is this input's own directory
  if (!parent_resolves_inside(path)) report_escape(call, path, "lies in a directory outside");
  if (writes_content && is_link(path)) report_escape(call, path, "writes through a link");
}

bool mode_writes(const char* mode) { return strpbrk(mode, "wa+") != nullptr; }

// ---- Child ------------------------------------------------------------------------------

// The end of every run that the child survives: its coverage, then the leak
// check where enabled, then the status, without the fuzzer's exit handlers
// (which would take any exit inside the fuzz target for a crash).
[[noreturn]] void finish_child(int status) {
  fflush(nullptr);
  publish_coverage();
  if (leak_checking && __lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check()) {
    _exit(LEAK_STATUS);
  }
  _exit(status);
}

void publish_coverage_on_abort(int) { publish_coverage(); }  // abort() then ends the process

void reset_signals_for_child() {
  // The fuzzer's crash handlers must not take the child's expected aborts.
  const int defaults[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGALRM,
                          SIGINT,  SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE};
  for (int signal_number : defaults) signal(signal_number, SIG_DFL);
  signal(SIGXFSZ, SIG_IGN);  // an oversized file fails its write instead
  struct sigaction action = {};
  action.sa_handler = publish_coverage_on_abort;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The payload path as the run sequence walks it, on `image` as the own file.
[[noreturn]] void run_child(const unsigned char* image, size_t size, const std::string& input_dir,
                            int stderr_fd) {
  reset_signals_for_child();
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(publish_coverage);
  int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(stderr_fd, 2);
  struct rlimit file_size = {CHILD_FILE_SIZE_LIMIT, CHILD_FILE_SIZE_LIMIT};
  setrlimit(RLIMIT_FSIZE, &file_size);
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  alarm(CHILD_TIME_LIMIT_SECONDS);

  guard.target = input_dir + "/target";
  char resolved[PATH_MAX];
  if (!realpath(input_dir.c_str(), resolved)) _exit(ESCAPE_STATUS);
  guard.target_real = std::string(resolved) + "/target";
  copy_string_bounded(target_directory, guard.target.c_str(), PATH_BUFFER_SIZE);
  guard.active = true;
  set_fatal_cleanup(remove_target_directory);

  uint64_t payload_length = read_payload_trailer(image, size);
  if (!payload_header_is_valid(image, size, payload_length)) fatal_error(message::NO_HEADER);
  open_payload_reader(image + size - PAYLOAD_TRAILER_SIZE - payload_length, payload_length);
  extraction_started = 1;
  for (;;) {
    read_payload_string(entry_name, ENTRY_NAME_SIZE);
    if (entry_name[0] == '\0') break;  // the end record
    extract_entry();
  }
  close_payload_reader();
  // The shutdown's removal, on whatever tree the payload made.
  remove_target_directory();
  finish_child(0);
}

// ---- Parent -------------------------------------------------------------------------------

std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  DIR* stream = opendir(directory.c_str());
  if (!stream) return names;
  while (struct dirent* entry = readdir(stream)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.insert(entry->d_name);
  }
  closedir(stream);
  return names;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

[[noreturn]] void report_finding(const std::string& what, int stderr_fd) {
  fprintf(stderr, "\nquobix-fuzz: FINDING: %s\n", what.c_str());
  std::string text = read_all(stderr_fd);
  if (!text.empty()) fprintf(stderr, "---- child's standard error ----\n%s--------\n", text.c_str());
  fflush(stderr);
  __builtin_trap();
}

// What an input's child left, judged against what the run may leave.
std::string check_file_system(const std::string& input_name, const std::set<std::string>& temp_before,
                              const std::set<std::string>& cwd_before) {
  if (names_in(box.root) != std::set<std::string>{"sandbox", "sentinel"}) {
    return "the sandbox root holds something new: a write outside the target directory";
  }
  if (names_in(box.sandbox) != std::set<std::string>{input_name}) {
    return "the sandbox holds something next to this input's directory";
  }
  struct stat status;
  if (names_in(box.sentinel) != std::set<std::string>{"canary"} || lstat(box.canary.c_str(), &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    return "the sentinel directory was changed";
  }
  FILE* canary = fopen(box.canary.c_str(), "r");
  char text[sizeof CANARY_TEXT + 1] = {};
  size_t n = canary ? fread(text, 1, sizeof text, canary) : 0;
  if (canary) fclose(canary);
  if (n != sizeof CANARY_TEXT - 1 || memcmp(text, CANARY_TEXT, n) != 0) return "the canary was changed";

  std::string input_dir = box.sandbox + "/" + input_name;
  // A complete run removes the target directory at its end, a fatal end or
  // a limit abort before it reports: nothing may stay, whatever the payload.
  std::set<std::string> left = names_in(input_dir);
  if (left == std::set<std::string>{"target"}) return "the run left the target directory behind";
  if (!left.empty()) return "the input's directory holds something next to the target directory";
  for (const std::string& name : names_in(box.temp_directory)) {
    if (!temp_before.count(name)) return "new name in $TMPDIR: " + name;
  }
  for (const std::string& name : names_in(box.working_directory)) {
    if (!cwd_before.count(name)) return "new name in the working directory: " + name;
  }
  return "";
}

// The child's own file image for an input (see harness.h); exactly sized on
// the heap, so that a read past its end is a sanitizer report.
unsigned char* build_image(const uint8_t* data, size_t size, size_t* image_size) {
  if (size == 0 || !(data[0] & STREAM_INPUT)) {
    size_t n = size ? size - 1 : 0;
    unsigned char* image = static_cast<unsigned char*>(malloc(n ? n : 1));
    if (n) memcpy(image, data + 1, n);
    *image_size = n;
    return image;
  }
  const uint8_t* stream = data + 1;
  size_t stream_size = size - 1;
  size_t bound = ZSTD_compressBound(stream_size);
  size_t prefix = sizeof PROGRAM_IMAGE - 1 + PAYLOAD_MAGIC_SIZE;
  unsigned char* image = static_cast<unsigned char*>(malloc(prefix + bound + PAYLOAD_TRAILER_SIZE));
  memcpy(image, PROGRAM_IMAGE, sizeof PROGRAM_IMAGE - 1);
  memcpy(image + sizeof PROGRAM_IMAGE - 1, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE);
  size_t frame = ZSTD_compress(image + prefix, bound, stream, stream_size, 1);
  if (ZSTD_isError(frame)) abort();
  uint64_t length = PAYLOAD_MAGIC_SIZE + frame;
  for (size_t i = 0; i < PAYLOAD_TRAILER_SIZE; ++i) {
    image[prefix + frame + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  *image_size = prefix + frame + PAYLOAD_TRAILER_SIZE;
  // Trim to size so the end of the image is the end of the allocation.
  unsigned char* exact = static_cast<unsigned char*>(malloc(*image_size));
  memcpy(exact, image, *image_size);
  free(image);
  return exact;
}

}  // namespace

void set_leak_checking(bool enabled) { leak_checking = enabled; }

void run_one_input(const uint8_t* data, size_t size) {
  set_up_sandbox();
  size_t image_size = 0;
  unsigned char* image = build_image(data, size, &image_size);

  std::string pattern = box.sandbox + "/in-XXXXXX";
  if (!mkdtemp(pattern.data())) setup_failure("mkdtemp");
  std::string input_dir = pattern;
  std::string input_name = input_dir.substr(box.sandbox.size() + 1);
  std::set<std::string> temp_before = names_in(box.temp_directory);
  std::set<std::string> cwd_before = names_in(box.working_directory);
  int stderr_fd = memfd_create("quobix-fuzz-child-stderr", 0);
  if (stderr_fd < 0) setup_failure("memfd_create");
  if (shared_counters) shared_counters[counter_count] = 0;

  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) setup_failure("fork");
  if (pid == 0) run_child(image, image_size, input_dir, stderr_fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  merge_coverage();
  free(image);

  std::string finding;
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == ESCAPE_STATUS) finding = "the launcher wrote outside its target directory";
    else if (code == LEAK_STATUS) finding = "the complete run leaked memory";
    else if (code != 0 && code != LAUNCHER_FAILURE_STATUS) {
      finding = "unexpected exit status " + std::to_string(code) + " (a sanitizer report?)";
    }
  } else if (WIFSIGNALED(status)) {
    int signal_number = WTERMSIG(status);
    if (signal_number == SIGALRM) {
      finding = "the run hung (still running after " + std::to_string(CHILD_TIME_LIMIT_SECONDS) + " s)";
    } else if (signal_number != SIGABRT) {
      finding = std::string("killed by signal ") + strsignal(signal_number);
    }
  }
  if (finding.empty()) finding = check_file_system(input_name, temp_before, cwd_before);
  if (!finding.empty()) report_finding(finding, stderr_fd);

  close(stderr_fd);
  std::error_code ignored;
  std::filesystem::remove_all(input_dir, ignored);
  if (ignored) setup_failure(("remove " + input_dir).c_str());
}

}  // namespace quobix::fuzz

// ---- Link-time wrappers --------------------------------------------------------------------
// Every reference of the launcher core (and of the harness) to these calls is
// routed here by -Wl,--wrap. Outside the child they only pass the call on.

using quobix::fuzz::check_write;

extern "C" FILE* __wrap_fopen(const char* path, const char* mode) {
  if (quobix::fuzz::mode_writes(mode)) check_write("fopen", path, false, true);
  return __real_fopen(path, mode);
}

extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC))) check_write("open", path, false, true);
  return __real_open(path, flags, mode);
}

extern "C" int __wrap_creat(const char* path, mode_t mode) {
  check_write("creat", path, false, true);
  return __real_creat(path, mode);
}

extern "C" int __wrap_mkdir(const char* path, mode_t mode) {
  // Making a missing parent of the target directory is the launcher's own
  // business; one that exists already makes mkdir fail without a write.
  if (!quobix::fuzz::guard.active) return __real_mkdir(path, mode);
  const std::string& target = quobix::fuzz::guard.target;
  size_t length = strlen(path);
  bool ancestor = length < target.size() && strncmp(target.c_str(), path, length) == 0 && target[length] == '/';
  struct stat status;
  if (!(ancestor && stat(path, &status) == 0)) check_write("mkdir", path, true, false);
  return __real_mkdir(path, mode);
}

extern "C" int __wrap_symlink(const char* target, const char* link_path) {
  check_write("symlink", link_path, false, false);
  return __real_symlink(target, link_path);
}

extern "C" int __wrap_unlink(const char* path) {
  check_write("unlink", path, false, false);
  return __real_unlink(path);
}

extern "C" int __wrap_rmdir(const char* path) {
  check_write("rmdir", path, true, false);
  return __real_rmdir(path);
}

extern "C" int __wrap_rename(const char* old_path, const char* new_path) {
  check_write("rename", old_path, false, false);
  check_write("rename", new_path, false, true);
  return __real_rename(old_path, new_path);
}

extern "C" void __wrap_exit(int status) {
  if (quobix::fuzz::guard.active) quobix::fuzz::finish_child(status);
  __real_exit(status);
}
