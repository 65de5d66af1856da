/*
 * Implements the test helpers: forked children whose standard output and standard error go to two
 * temporary files, read back into an Outcome after the child is reaped and then deleted.
 * run_in_child runs a callback in the child, while run_process and BackgroundProcess hand the
 * child to exec_child, which applies ProcessOptions in a fixed order before execv.
 * BackgroundProcess keeps the pid and both paths until wait() or its destructor reaps the child.
 * The rest reads and writes files, lists directories, replays the payload entry stream and
 * resolves tool paths with environment overrides.
 */
#include "support/support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "launcher/launcher.h"

namespace quobix::test {

namespace {

std::string temp_base() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so "/tmp" is used.
  return base && *base ? base : "/tmp";
}

std::string make_temp_file() {
  std::string pattern = temp_base() + "/quobix-out-XXXXXX";
  // mkstemp fills in the X's in place, so the returned name is the created file; only the
  // descriptor is closed, and callers reopen the file by name.
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return pattern;
}

// exit_code keeps -1 for a signalled child and signal keeps 0 for a normal exit: exit(3) gives {3,
// 0}, while SIGABRT gives {-1, SIGABRT}.
Outcome decode(int status) {
  Outcome outcome;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
  return outcome;
}

// Retrying on EINTR keeps a signal caught by the test process from losing the child's status.
pid_t wait_for(pid_t pid, int* status) {
  pid_t r;
  do r = waitpid(pid, status, 0);
  while (r < 0 && errno == EINTR);
  return r;
}

// In a freshly forked child: applies the options, then execs. Never returns.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const ProcessOptions& options,
                             const std::optional<std::string>& arg0, int out_fd, int err_fd) {
  if (options.own_process_group) setpgid(0, 0);
  int in_fd = open("/dev/null", O_RDONLY);
  // The exit statuses 124, 125, 126 and 127 tell which setup step failed: terminal, identity,
  // working directory or exec.
  if (options.terminal >= 0) {
    // The session's foreground group is then this process's: what the
    // terminal sends (Ctrl-C) reaches it and everything it starts.
    if (setsid() < 0 || ioctl(options.terminal, TIOCSCTTY, 0) != 0) _exit(124);
    in_fd = options.terminal;
  }
  // The data goes through a file that is unlinked right after opening, so it vanishes once the
  // descriptor closes; it replaces /dev/null or the terminal as standard input.
  if (!options.stdin_data.empty()) {
    std::string in_path = make_temp_file();
    write_file(in_path, options.stdin_data);
    in_fd = open(in_path.c_str(), O_RDONLY);
    unlink(in_path.c_str());
  }
  // Redirection comes after every open above, so descriptors 0 to 2 end up on the chosen files.
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  for (const auto& [name, value] : options.env) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  // Supplementary groups are cleared first, and the gid is set before the uid, since after setuid
  // the process could no longer change its gid.
  if (options.run_as) {
    if (setgroups(0, nullptr) != 0 || setgid(*options.run_as) != 0 || setuid(*options.run_as) != 0)
      _exit(125);
  }
  std::vector<char*> args;
  for (size_t i = 0; i < argv.size(); ++i)
    args.push_back(const_cast<char*>(i == 0 && arg0 ? arg0->c_str() : argv[i].c_str()));
  args.push_back(nullptr);
  // Ignored dispositions and the signal mask survive exec, so SIGPIPE is reset and the options are
  // applied just before execv.
  signal(SIGPIPE, SIG_DFL);
  for (int number : options.ignored_signals) signal(number, SIG_IGN);
  sigset_t mask;
  sigemptyset(&mask);
  for (int number : options.blocked_signals) sigaddset(&mask, number);
  // SIG_SETMASK replaces the whole mask, so an empty blocked_signals list unblocks anything the
  // test process had blocked.
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (options.unlimited_core) {
    struct rlimit limit;
    getrlimit(RLIMIT_CORE, &limit);
    // Raising the soft limit to the hard limit needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CORE, &limit);
  }
  execv(argv[0].c_str(), args.data());
  _exit(127);
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = temp_base() + "/quobix-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp creates the directory 0700; 0755 lets a child running under run_as reach files inside.
  chmod(pattern.c_str(), 0755);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; open them up first.
  std::filesystem::recursive_directory_iterator it(path_, ignored), end;
  // increment(ignored) stops the walk at the first error instead of throwing from a destructor.
  for (; !ignored && it != end; it.increment(ignored)) {
    // Symlinks are skipped because chmod would follow them and change their targets.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

Outcome run_in_child(const std::function<void()>& body) {
  std::string out_path = make_temp_file(), err_path = make_temp_file();
  // Flushing before fork keeps output still buffered in the parent from being written a second
  // time by the child into the captured files.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // If body exits or aborts, the child ends there and Outcome shows that status instead of 0.
    body();
    // _exit skips stdio flushing, so buffered stdout would otherwise be lost.
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  wait_for(pid, &status);
  Outcome outcome = decode(status);
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return outcome;
}

testing::AssertionResult aborts_silently(const std::function<void()>& body) {
  Outcome outcome = run_in_child(body);
  if (outcome.signal != SIGABRT) {
    return testing::AssertionFailure() << "signal " << outcome.signal << ", exit " << outcome.exit_code;
  }
  if (!outcome.out.empty() || !outcome.err.empty()) {
    return testing::AssertionFailure() << "printed: [" << outcome.out << "] [" << outcome.err << "]";
  }
  return testing::AssertionSuccess();
}

Outcome run_process(const std::vector<std::string>& argv, const ProcessOptions& options,
                    const std::optional<std::string>& arg0) {
  std::string out_path = make_temp_file(), err_path = make_temp_file();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    exec_child(argv, options, arg0, out_fd, err_fd);
  }
  int status = 0;
  wait_for(pid, &status);
  Outcome outcome = decode(status);
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return outcome;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const ProcessOptions& options)
    : out_path_(make_temp_file()), err_path_(make_temp_file()) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out_fd = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    int err_fd = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    exec_child(argv, options, std::nullopt, out_fd, err_fd);
  }
}

BackgroundProcess::~BackgroundProcess() {
  // Kills and reaps a child that wait() never collected, so no process or zombie outlives the
  // object; the output files are removed either way.
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    wait_for(pid_, &status);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

Outcome BackgroundProcess::wait() {
  int status = 0;
  wait_for(pid_, &status);
  waited_ = true;
  Outcome outcome = decode(status);
  outcome.out = read_file(out_path_);
  outcome.err = read_file(err_path_);
  return outcome;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // When the file cannot be opened nothing is inserted, and the result is "".
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write " + path);
    done += static_cast<size_t>(n);
  }
  // open applies mode only when it creates the file, and then through the umask; fchmod sets it
  // exactly, for existing files too.
  fchmod(fd, mode);
  close(fd);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* directory = opendir(path.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
  }
  return names;
}

// Each record is a NUL-terminated name, with an empty name ending the stream, then a flags byte,
// then either a NUL-terminated link target or an 8-byte little-endian size and that many data
// bytes. A size of 70000 is read as 32768 + 32768 + 4464.
std::string read_entry_stream(std::string* progress) {
  std::string own;
  // Appending through this reference fills progress as bytes arrive, so a fatal end during a read
  // still sees everything delivered before it.
  std::string& delivered = progress ? *progress : own;
  char name[ENTRY_NAME_SIZE];
  std::vector<char> chunk(32768);  // requests smaller than a window fill
  for (;;) {
    read_payload_string(name, sizeof(name));
    // The terminating NUL is kept so the returned bytes rebuild the stream exactly.
    delivered.append(name, strlen(name) + 1);
    if (name[0] == '\0') return delivered;
    unsigned char flags;
    read_payload_bytes(&flags, 1);
    delivered += static_cast<char>(flags);
    if (flags & ENTRY_SYMLINK) {
      read_payload_string(name, sizeof(name));
      delivered.append(name, strlen(name) + 1);
      continue;
    }
    unsigned char size_field[8];
    read_payload_bytes(size_field, 8);
    delivered.append(reinterpret_cast<char*>(size_field), 8);
    for (uint64_t left = read_le64(size_field); left > 0;) {
      size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
      read_payload_bytes(chunk.data(), n);
      delivered.append(chunk.data(), n);
      left -= n;
    }
  }
}

std::string error_text(int code) { return strerror(code); }

namespace {
std::string from_env_or(const char* name, const std::string& fallback) {
  const char* value = getenv(name);
  return value && *value ? value : fallback;
}
}  // namespace

std::string launcher_error_text(int code) {
  // An empty variable counts as unset.
  std::string errtext = from_env_or("QUOBIX_TEST_ERRTEXT", "");
  if (errtext.empty()) return error_text(code);
  Outcome outcome = run_process({errtext, std::to_string(code)});
  // Falling back to the host's text here would hide the very difference
  // the helper exists for.
  if (outcome.exit_code != 0 || outcome.out.empty() || outcome.out.back() != '\n')
    throw std::runtime_error(errtext + " " + std::to_string(code) + " failed: " + outcome.err);
  outcome.out.pop_back();
  return outcome.out;
}

std::string launcher_path() {
  return from_env_or("QUOBIX_TEST_LAUNCHER", QUOBIX_BUILD_DIR "/quobix-launcher");
}
std::string pack_path() { return QUOBIX_BUILD_DIR "/quobix-pack"; }
std::string static_launcher_path() { return QUOBIX_BUILD_DIR "/targets/" QUOBIX_HOST_ARCH "/quobix-launcher"; }
std::string probe_path() {
  return from_env_or("QUOBIX_TEST_PROBE", QUOBIX_BUILD_DIR "/tests/probe/quobix-probe");
}

}  // namespace quobix::test
