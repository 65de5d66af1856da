// Fixtures of the end-to-end tests: packed files built from the launcher under
// test and the probe, a sandbox per test whose "tmp" directory is the
// launcher's TMPDIR (so every target directory it leaves is visible), the
// probe's report parsed, and waits with deadlines instead of blind sleeps.
//
// The launcher and the probe come from quobix::test::launcher_path() and
// probe_path(), so the same suite runs a native, a static musl or an AArch64
// launcher (the last under qemu, with an AArch64 probe).
#pragma once

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packer/pack.h"
#include "payload/payload.h"
#include "support/support.h"

namespace quobix::e2e {

using test::BackgroundProcess;
using test::Outcome;
using test::ProcessOptions;

// The C library's text for an error code as the launcher under test prints it
// (its C library may not be the one the tests run on).
inline std::string launcher_error(int code) { return test::launcher_error_text(code); }

// The uid (and gid) that permission tests drop to.
constexpr uid_t NOBODY = 65534;

// Messages the launcher prints, byte for byte.
constexpr char NO_HEADER_MESSAGE[] = "Error, couldn't find attached data header.\n";
constexpr char DECODE_MESSAGE[] = "Error, couldn't decode attached data.\n";
constexpr char EXPAND_MESSAGE[] = "Error, couldn't runtime expand spec '{TEMP}/onefile_{PID}_{TIME}'.\n";
inline std::string write_open_message(const std::string& path) {
  return "Error, failed to open '" + path + "' for writing.\n";
}
inline std::string exec_failure_message(int code) {
  return "Error, couldn't launch child (exec): " + launcher_error(code) + "\n";
}
inline std::string fork_failure_message(int code) {
  return "Error, couldn't launch child (fork): " + launcher_error(code) + "\n";
}
inline std::string open_failure_message(int code) {
  return "Error, couldn't find attached data:open: " + launcher_error(code) + "\n";
}

// ---- Payloads -------------------------------------------------------------------

inline const std::string& launcher_bytes() {
  static const std::string bytes = test::read_file(test::launcher_path());
  return bytes;
}
inline const std::string& probe_bytes() {
  static const std::string bytes = test::read_file(test::probe_path());
  return bytes;
}

// The probe as an executable record: the main program when it comes first.
inline std::string probe_record(std::string_view name = "probe") {
  return packer::file_record(name, ENTRY_EXECUTABLE, probe_bytes());
}

// One zstd frame; a fast level keeps big payloads cheap to build.
inline std::string frame_of(std::string_view stream, int level = 3) {
  test::FrameOptions options;
  options.level = level;
  return test::compress_frame(stream, options);
}

// CRC-32 and the escaping of the probe's report, to build expected lines.
inline std::string crc_hex(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  char text[16];
  snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc));
  return text;
}
inline std::string escaped(std::string_view text) {
  std::string out = "<";
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7f && c != '\\' && c != '<' && c != '>') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + ">";
}
// Expected "entry" lines of the probe's listing (without the "entry " prefix).
inline std::string listed_file(std::string_view name, unsigned mode, std::string_view content) {
  char text[64];
  snprintf(text, sizeof text, " file %04o %zu ", mode, content.size());
  return escaped(name) + text + crc_hex(content);
}
inline std::string listed_dir(std::string_view name, unsigned mode) {
  char text[32];
  snprintf(text, sizeof text, " dir %04o", mode);
  return escaped(name) + text;
}
inline std::string listed_link(std::string_view name, std::string_view target) {
  return escaped(name) + " link " + escaped(target);
}

// ---- The probe's report ---------------------------------------------------------

inline std::string unescaped(std::string_view text) {
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Report {
  bool valid = false;                                      // the probe's report was found
  std::vector<std::string> args;                           // argv, decoded
  std::map<std::string, std::optional<std::string>> env;   // the launcher's variables
  long ppid = -1, pid = -1, grandchild = -1;
  std::string exe;                                         // /proc/self/exe, decoded
  std::string blocked, ignored;                            // signal numbers, "N,N"
  std::vector<std::string> entries;                        // listing lines without "entry "
  bool list_error = false;

  bool blocks(int signal) const { return in_list(blocked, signal); }
  bool ignores(int signal) const { return in_list(ignored, signal); }
  static bool in_list(const std::string& list, int signal) {
    return ("," + list + ",").find("," + std::to_string(signal) + ",") != std::string::npos;
  }

  std::optional<std::string> var(const std::string& name) const {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : it->second;
  }
};

inline Report parse_report(const std::string& out) {
  Report report;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.rfind("entry ", 0) == 0) {
      report.entries.push_back(line.substr(6));
    } else if (line.rfind("env[", 0) == 0) {
      size_t close = line.find(']');
      if (close == std::string::npos) continue;
      std::string name = line.substr(4, close - 4);
      if (line.compare(close + 1, 1, "=") == 0) report.env[name] = unescaped(line.substr(close + 2));
      else report.env[name] = std::nullopt;
    } else if (line.rfind("arg[", 0) == 0) {
      size_t eq = line.find("]=");
      if (eq != std::string::npos) report.args.push_back(unescaped(line.substr(eq + 2)));
    } else if (line.rfind("argc=", 0) == 0) {
      report.valid = true;
    } else if (line.rfind("ppid=", 0) == 0) {
      report.ppid = std::stol(line.substr(5));
    } else if (line.rfind("pid=", 0) == 0) {
      report.pid = std::stol(line.substr(4));
    } else if (line.rfind("grandchild=", 0) == 0) {
      report.grandchild = std::stol(line.substr(11));
    } else if (line.rfind("exe=", 0) == 0) {
      report.exe = unescaped(line.substr(4));
    } else if (line.rfind("blocked=", 0) == 0) {
      report.blocked = line.substr(8);
    } else if (line.rfind("ignored=", 0) == 0) {
      report.ignored = line.substr(8);
    } else if (line.rfind("list-error=", 0) == 0) {
      report.list_error = true;
    }
  }
  return report;
}

// ---- Waiting ----------------------------------------------------------------------

// Polls `condition` until it holds or `seconds` pass (generous: runs under qemu
// and on slow CI machines). Returns whether it held.
inline bool wait_until(const std::function<bool()>& condition, double seconds = 120) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// true once the child `pid` of this process has ended; it is not collected.
inline bool has_ended(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

inline bool process_exists(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Records what is created in one directory (not below it), from construction
// on; nothing is missed however short-lived.
class CreationWatch {
 public:
  explicit CreationWatch(const std::string& directory) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Deletions are watched too: inotify merges an event into an identical
    // one still unread, so two creations need a deletion between them to count.
    if (fd_ < 0 || inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_DELETE) < 0)
      ADD_FAILURE() << "inotify";
  }
  ~CreationWatch() {
    if (fd_ >= 0) close(fd_);
  }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;

  // How often `name` has been created so far.
  int creations(const std::string& name) {
    alignas(inotify_event) char buffer[65536];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->len > 0 && (event->mask & IN_CREATE)) created_.push_back(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    int count = 0;
    for (const std::string& created : created_) count += created == name;
    return count;
  }

 private:
  int fd_;
  std::vector<std::string> created_;
};

// ---- The launcher under test ---------------------------------------------------------

// ELF machine of a file (0 when unreadable).
inline uint16_t elf_machine(const std::string& path) {
  std::string head = test::read_file(path).substr(0, sizeof(Elf64_Ehdr));
  if (head.size() < 20) return 0;
  uint16_t machine;
  memcpy(&machine, head.data() + 18, sizeof machine);
  return machine;
}

// true when the launcher under test runs through an emulator (binfmt_misc):
// the emulator, not the kernel, then opens the launcher file.
inline bool launcher_is_emulated() {
  static const bool emulated = elf_machine(test::launcher_path()) != elf_machine("/proc/self/exe");
  return emulated;
}

// Standard error of a launcher that died of a signal, without the lines an
// emulator adds when its guests do ("qemu: uncaught target signal 6 ..."; the
// launcher and its program each add one): those lines are not the launcher's.
inline std::string without_emulator_note(std::string err) {
  if (!launcher_is_emulated()) return err;
  for (;;) {
    size_t at = err.rfind("qemu: uncaught target signal ");
    if (at == std::string::npos || (at != 0 && err[at - 1] != '\n')) return err;
    size_t end = err.find('\n', at);
    err.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }
}

// A per-test directory: "tmp" is the launcher's TMPDIR, "app" the packed file.
class Sandbox {
 public:
  Sandbox() { mkdir(tmp.c_str(), 0755); }

  test::TempDir dir;
  const std::string tmp = dir / "tmp";
  const std::string app = dir / "app";

  // Writes launcher + "QZV" + frame + trailer as the packed file.
  void pack(std::string_view stream, mode_t mode = 0755) const {
    write_image(launcher_bytes() + packer::attach(frame_of(stream)), mode);
  }
  void write_image(const std::string& bytes, mode_t mode = 0755) const { test::write_file(app, bytes, mode); }

  // Environment of a run: TMPDIR is the sandbox's, nothing of an outer launcher
  // is inherited unless a test says so, and no probe request is set.
  ProcessOptions options(std::map<std::string, std::optional<std::string>> env = {}) const {
    ProcessOptions options;
    options.env = {{"TMPDIR", tmp},
                   {"QUOBIX_ONEFILE_PARENT", std::nullopt},
                   {"QUOBIX_ONEFILE_START", std::nullopt},
                   {"QUOBIX_ONEFILE_DIRECTORY", std::nullopt},
                   {"QUOBIX_ORIGINAL_ARGV0", std::nullopt}};
    for (const char* request : {"PROBE_IGNORE", "PROBE_IGNORE_TERM", "PROBE_CATCH", "PROBE_CATCH_EXIT",
                                "PROBE_NO_CORE", "PROBE_LIST", "PROBE_FORK_GRANDCHILD",
                                "PROBE_READY", "PROBE_SLEEP", "PROBE_KILL_SELF", "PROBE_EXIT"})
      options.env[request] = std::nullopt;
    for (auto& [name, value] : env) options.env[name] = value;
    return options;
  }

  Outcome run(const std::vector<std::string>& args = {}, const ProcessOptions& options = {}) const {
    std::vector<std::string> argv{app};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, options);
  }

  // Names in the launcher's TMPDIR: the target directories left behind.
  std::vector<std::string> leftovers() const { return test::directory_names(tmp); }

  // The target directory of a run: TMPDIR/onefile_<pid>_<start>.
  std::string target(long pid, const std::string& start) const {
    return tmp + "/onefile_" + std::to_string(pid) + "_" + start;
  }

  // The ready file the probe creates once it runs (PROBE_READY).
  const std::string ready = dir / "ready";
  bool wait_ready(double seconds = 120) const {
    return wait_until([&] { return test::path_exists(ready); }, seconds);
  }
};

}  // namespace quobix::e2e
