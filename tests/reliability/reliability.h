// Helpers of the fault-injection and stress tests: packed launchers built
// with the packing library, and launches with a deadline, their own
// environment and a hook that runs in the child just before exec (limits,
// identities, signal dispositions that the launcher inherits).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace quobix::reliability {

// A packed file: the launcher under test, then a payload holding `entries`
// (records without the end record, which is added), zstd level 1.
void write_packed_launcher(const std::string& path, const std::string& entries);
// The same with a frame of the largest window the launcher accepts (2^27
// bytes) and no content size, so that decoding needs the whole window.
void write_packed_launcher_largest_window(const std::string& path, const std::string& entries);
// A shell script record named `name` (executable) with `body` after "#!/bin/sh\n".
std::string script_record(const std::string& name, const std::string& body);
// The probe program as an executable record named `name`.
std::string probe_record(const std::string& name = "probe");
// `size` bytes that zstd cannot shrink, the same for the same seed.
std::string incompressible_bytes(size_t size, unsigned seed);

struct Result {
  test::Outcome outcome;
  bool timed_out = false;  // killed with SIGKILL at the deadline
};

// A process started with fork and execv; standard output and standard error
// go to files that wait() reads. The environment is the test's, changed by
// `env` (a value sets, nullopt unsets). No core files are written.
class Launch {
 public:
  Launch(const std::vector<std::string>& argv,
         const std::map<std::string, std::optional<std::string>>& env = {},
         const std::function<void()>& before_exec = {});
  ~Launch();
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  pid_t pid() const { return pid_; }
  // Waits at most `seconds`; a process still running then is killed and
  // reported as timed out (a hang, never a speed judgement).
  Result wait(double seconds = 120);
  // Collects the process if it has ended; false while it runs.
  bool try_wait(Result* result);

 private:
  Result collect(int status);
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string out_path_, err_path_;
};

// Names in `directory` that begin with "onefile_" (the launcher's target directories).
std::vector<std::string> target_directories(const std::string& directory);
// The expected target directory of a launcher with this pid and QUOBIX_ONEFILE_START.
std::string target_directory_of(const std::string& temp, pid_t pid, const std::string& start);
// true while `pid` names a process that has not ended (a zombie has ended).
bool process_running(pid_t pid);
// The value of the first "name=" line of the probe's report, or -1.
long probe_report_number(const std::string& report, const std::string& name);
// Seconds since some fixed point, monotonic.
double now_seconds();
// Drops to uid/gid 65534 in a child before exec; ends the child with 125 on failure.
void become_nobody();

}  // namespace quobix::reliability
