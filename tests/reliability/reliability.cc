/*
 * Builds packed launcher files for the reliability tests and runs programs under test. A packed
 * file is the launcher binary followed by one zstd frame that holds the given records plus an end
 * record. Launch builds argv and the environment before fork, sends the child's stdout and stderr
 * to two temporary files, and reaps the child in try_wait or wait; both go through collect, which
 * reads those files. The destructor kills and reaps a child that was never collected, then deletes
 * both files. The other helpers find target directories, check process state in /proc, parse probe
 * reports and read a monotonic clock.
 */
#include "reliability/reliability.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "packer/pack.h"

namespace quobix::reliability {

namespace {

void write_packed(const std::string& path, const std::string& entries, const test::FrameOptions& options) {
  // The end record is added here, so callers pass records without it.
  std::string frame = test::compress_frame(entries + packer::end_record(), options);
  test::write_file(path, packer::packed_image(test::read_file(test::launcher_path()), frame), 0755);
}

}  // namespace

void write_packed_launcher(const std::string& path, const std::string& entries) {
  test::FrameOptions options;
  options.level = 1;
  write_packed(path, entries, options);
}

void write_packed_launcher_largest_window(const std::string& path, const std::string& entries) {
  test::FrameOptions options;
  options.level = 1;
  // A nonzero window_log makes compress_frame stream the input without a pledged size, so the
  // header keeps the full 2^27 window; with content_size off, no size is written into the header
  // afterwards either.
  options.window_log = 27;
  options.content_size = false;
  write_packed(path, entries, options);
}

std::string script_record(const std::string& name, const std::string& body) {
  return packer::file_record(name, 0x01, "#!/bin/sh\n" + body);
}

std::string probe_record(const std::string& name) {
  std::string probe = test::read_file(test::probe_path());
  if (probe.empty()) throw std::runtime_error("cannot read the probe " + test::probe_path());
  return packer::file_record(name, 0x01, probe);
}

std::string incompressible_bytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t value = generator();
    // Each generator draw fills up to 8 bytes, and the last chunk copies only what remains: a size
    // of 20 gives copies of 8, 8 and 4 bytes.
    memcpy(&bytes[i], &value, size - i < 8 ? size - i : 8);
  }
  return bytes;
}

namespace {

std::string make_temp_file() {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quobix-reliability-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // Only the name is kept; the child reopens the file by path with O_TRUNC, and the destructor
  // unlinks it.
  close(fd);
  return pattern;
}

}  // namespace

Launch::Launch(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env,
               const std::function<void()>& before_exec)
    : out_path_(make_temp_file()), err_path_(make_temp_file()) {
  // Everything the child needs is prepared here: after fork it only calls
  // async-signal-safe functions and the hook (the test may run threads).
  std::vector<std::string> environment;
  // Inherited variables named in env are skipped; the next loop adds back only those with a value,
  // so nullopt unsets a variable.
  for (char** variable = environ; *variable; ++variable) {
    std::string entry = *variable;
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) environment.push_back(name + "=" + *value);
  }
  std::vector<char*> args, envp;
  // These pointers point into argv and environment, which stay alive in the child until execve.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + strerror(errno));
  if (pid_ == 0) {
    int in_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    int err_fd = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    // Exit code 126 marks a failed redirection, while 127 below marks a failed execve.
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // The SIGPIPE disposition and the signal mask survive both fork and exec, so they are reset
    // before the hook can set its own.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (before_exec) before_exec();
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

Launch::~Launch() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    // waitpid is retried on EINTR so the killed child is always reaped and leaves no zombie.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

Result Launch::collect(int status) {
  waited_ = true;
  Result result;
  if (WIFEXITED(status)) result.outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.outcome.signal = WTERMSIG(status);
  result.outcome.out = test::read_file(out_path_);
  result.outcome.err = test::read_file(err_path_);
  return result;
}

bool Launch::try_wait(Result* result) {
  if (waited_) throw std::logic_error("process already collected");
  int status = 0;
  pid_t waited = waitpid(pid_, &status, WNOHANG);
  // With WNOHANG, waitpid returns 0 while the child runs, and -1 on error; both return false.
  if (waited != pid_) return false;
  *result = collect(status);
  return true;
}

Result Launch::wait(double seconds) {
  double deadline = now_seconds() + seconds;
  Result result;
  while (!try_wait(&result)) {
    if (now_seconds() > deadline) {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      result = collect(status);
      result.timed_out = true;
      return result;
    }
    // The loop polls every 2 ms until the child ends or the monotonic deadline passes.
    struct timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
  }
  return result;
}

std::vector<std::string> target_directories(const std::string& directory) {
  std::vector<std::string> found;
  std::error_code ignored;
  // The error_code overload makes a missing directory give an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("onefile_", 0) == 0) found.push_back(name);
  }
  return found;
}

std::string target_directory_of(const std::string& temp, pid_t pid, const std::string& start) {
  return temp + "/onefile_" + std::to_string(pid) + "_" + start;
}

bool process_running(pid_t pid) {
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // "pid (comm) S ...": the state follows the last ')'.
  size_t close = stat.rfind(')');
  // The state character sits two places after the last ')', which skips a command name that itself
  // contains ')'. States Z and X count as ended.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

long probe_report_number(const std::string& report, const std::string& name) {
  std::string key = name + "=";
  size_t at = report.rfind("\n" + key);
  // The last line that begins with the key wins, and the report's first line is used only when no
  // later line matches: "a=1\na=2" gives 2.
  size_t start = at != std::string::npos ? at + 1 : (report.rfind(key, 0) == 0 ? 0 : std::string::npos);
  if (start == std::string::npos) return -1;
  return strtol(report.c_str() + start + key.size(), nullptr, 10);
}

double now_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void become_nobody() {
  // Supplementary groups and the gid are dropped before the uid, because after setuid the process
  // may no longer change them; exit code 125 keeps this failure apart from 126 and 127.
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
}

}  // namespace quobix::reliability
