// Test helpers: temporary trees, and code or commands run in a child process
// with standard output and standard error captured separately, so that every
// message can be compared byte for byte on its own stream.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quobix::test {

// How a child process ended, and what it wrote.
struct Outcome {
  int exit_code = -1;  // the exit status, or -1 when ended by a signal
  int signal = 0;      // the terminating signal, or 0
  bool core_dumped = false;  // ended by a signal and wrote a core file
  std::string out;     // standard output
  std::string err;     // standard error
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at
// the end of the scope. The directory is made world-searchable, so a test may
// drop privileges and still reach files inside it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `body` in a forked child with stdout and stderr captured; the child
// exits 0 when body returns. Use for fatal paths that exit or abort.
Outcome run_in_child(const std::function<void()>& body);

// Success when `body`, run in a child, ends with SIGABRT and prints nothing
// on either stream: how the core reacts to a value over its fixed limit.
testing::AssertionResult aborts_silently(const std::function<void()>& body);

// Options for run_process.
struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::string cwd;                                         // empty: inherit
  std::optional<uid_t> run_as;                             // drop to this uid/gid (tests run as root)
  std::string stdin_data;
  bool own_process_group = false;                          // setpgid(0, 0) in the child
  std::vector<int> blocked_signals;                        // the program's mask at start (else empty)
  std::vector<int> ignored_signals;                        // SIG_IGN at start (else default)
  bool unlimited_core = false;                             // RLIMIT_CORE raised to its hard limit
  int terminal = -1;  // a pty slave: a new session with it as controlling terminal and standard input
};

// Starts argv[0] (a path, not searched) with argv, waits, and captures output.
// argv[0] given to the program is `arg0` when set, else the path itself.
Outcome run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                    const std::optional<std::string>& arg0 = std::nullopt);

// A process started in the background; output goes to files read at wait().
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~BackgroundProcess();
  pid_t pid() const { return pid_; }
  Outcome wait();

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  bool waited_ = false;
};

// Whole file as bytes ("" when unreadable), and writing one.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);
bool path_exists(const std::string& path);  // lstat: a dangling link exists
// Entry names of a directory in the order readdir gives them, without "." and
// ".."; empty when the directory cannot be read.
std::vector<std::string> directory_names(const std::string& path);

// Reads records from the open payload reader the way extraction does, up to
// and including the end record, and returns the bytes delivered, which
// rebuild the entry stream. Each delivery is also appended to `progress`
// when given, so that a fatal end can tell how far the reading came.
std::string read_entry_stream(std::string* progress = nullptr);

// strerror(code) of the C library the tests run on.
std::string error_text(int code);
// strerror(code) of the C library the launcher under test was built with:
// printed by QUOBIX_TEST_ERRTEXT when set (throws when that fails), else error_text.
std::string launcher_error_text(int code);

// ---- Crafted zstd frames (frames.cc) ------------------------------------------

struct FrameOptions {
  int level = 19;                 // 1..22
  int window_log = 0;             // 0: the level's own, capped at 27; else set exactly (10..31)
  bool checksum = true;           // content checksum flag
  bool content_size = true;       // write the frame content size (single-segment when small)
  uint32_t dictionary_id = 0;     // nonzero: patch a dictionary ID into the frame header
};

// One zstd frame holding `content`, single-threaded, with the header options asked for.
std::string compress_frame(std::string_view content, const FrameOptions& options = {});

// What a frame's header says, and its content decompressed (EXPECTs success).
struct FrameHeader {
  uint64_t window_size = 0;
  unsigned long long content_size = 0;  // ZSTD_CONTENTSIZE_UNKNOWN when absent
  unsigned checksum = 0;                // the checksum flag
  unsigned dictionary_id = 0;
};
FrameHeader frame_header(const std::string& frame);
std::string decompress_frame(const std::string& frame);

// Paths of the build's tools; QUOBIX_TEST_LAUNCHER / QUOBIX_TEST_PROBE override.
std::string launcher_path();
std::string pack_path();
// The static launcher the build made for this machine (cmake/Targets.cmake),
// which quobix-pack attaches by default.
std::string static_launcher_path();
std::string probe_path();

}  // namespace quobix::test
