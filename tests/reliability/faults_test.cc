// Fault injection, end to end: full and read-only file systems, a temporary
// directory that is missing, unwritable or taken, limits on processes, file
// size and memory, termination signals at random moments of the run, and a
// main program that leaves a grandchild behind. Each case checks the
// launcher's promises: the documented message and status, nothing written
// outside the target directory, nothing left where it cleans up, no hang.
#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "packer/pack.h"
#include "reliability/reliability.h"

namespace quobix::reliability {
namespace {

using packer::file_record;
using test::launcher_error_text;
using test::path_exists;
using test::TempDir;

constexpr char START[] = "1700000000_000042";
constexpr char MINIMAL_MAIN[] = "exit 0\n";

std::string open_failure(const std::string& path) { return "Error, failed to open '" + path + "' for writing.\n"; }
std::string unpack_failure(int error) {
  return "Error, couldn't unpack file to target path.: " + launcher_error_text(error) + "\n";
}

// A tmpfs mounted for one test; unmounted (lazily) at the end of the scope.
class Mount {
 public:
  Mount(const std::string& path, const std::string& options) : path_(path) {
    mkdir(path.c_str(), 0755);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error_ = errno;
  }
  ~Mount() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  int error_ = 0;
};

void expect_no_target_directories(const std::string& temp) {
  EXPECT_EQ(target_directories(temp), std::vector<std::string>{}) << "in " << temp;
}

// ---- Full and read-only file systems ------------------------------------------

TEST(FullFileSystem, EndsWithTheDocumentedMessageAndStatusWithoutHanging) {
  struct Case {
    const char* what;
    const char* mount_options;
    bool fails_writing_data;  // true: the unpack error (ENOSPC); false: the open error for `unopened`
    const char* unopened;     // the entry that cannot be created
    bool read_only;           // remounted read-only: nothing can be created at all
  };
  const Case cases[] = {
      // the data no longer fits: the write of the big file fails
      {"no space", "size=1m,mode=0755", true, nullptr, false},
      // no inode left after the file system's root, the target directory
      // and the main program: the directory "data" cannot be made, so its
      // file cannot be created
      {"no inode for a subdirectory", "size=1m,nr_inodes=3,mode=0755", false, "data/big", false},
      // no inode left after the file system's root and the target
      // directory: the first file cannot be created
      {"no inode for files", "size=1m,nr_inodes=2,mode=0755", false, "main", false},
      // no inode even for the target directory
      {"no inode for the target directory", "size=1m,nr_inodes=1,mode=0755", false, "main", false},
      // read-only: the target directory cannot be made
      {"read-only", "size=1m,mode=0755", false, "main", true},
  };
  TempDir dir;
  std::string app = dir / "app";
  // A 3 MiB file that zstd cannot shrink: it cannot fit a 1 MiB file system.
  write_packed_launcher(app, script_record("main", MINIMAL_MAIN) +
                                 file_record("data/big", 0x00, incompressible_bytes(3 << 20, 1)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string temp = dir / "tmpfs";
    Mount mount(temp, c.mount_options);
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << test::error_text(mount.error());
    if (c.read_only) {
      ASSERT_EQ(::mount("tmpfs", temp.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, c.mount_options), 0);
    }

    Launch launch({app}, {{"TMPDIR", temp}, {"QUOBIX_ONEFILE_START", START}});
    Result result = launch.wait(120);
    ASSERT_FALSE(result.timed_out) << "the launcher hung";
    std::string target = target_directory_of(temp, launch.pid(), START);
    EXPECT_EQ(result.outcome.exit_code, 2);
    EXPECT_EQ(result.outcome.out, "");
    if (c.fails_writing_data) {
      EXPECT_EQ(result.outcome.err, unpack_failure(ENOSPC));
    } else {
      EXPECT_EQ(result.outcome.err, open_failure(target + "/" + c.unopened));
    }
    // What was unpacked, the file cut short included, is removed before the
    // message: the file system is as free as before.
    EXPECT_FALSE(path_exists(target));
    struct statvfs usage;
    ASSERT_EQ(statvfs(temp.c_str(), &usage), 0);
    EXPECT_EQ(usage.f_bfree, usage.f_blocks);
  }
}

// ---- The temporary directory: missing, unwritable, not a directory, taken ----------

TEST(TemporaryDirectory, MissingIsCreatedWithItsParents) {
  TempDir dir;
  std::string app = dir / "app";
  write_packed_launcher(app, probe_record());
  std::string open = dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  chmod(open.c_str(), 0777);
  std::string temp = open + "/missing/deeper";

  Launch launch({app}, {{"TMPDIR", temp}, {"QUOBIX_ONEFILE_START", START}}, become_nobody);
  Result result = launch.wait(60);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.outcome.exit_code, 0) << result.outcome.err;
  EXPECT_EQ(result.outcome.err, "");
  EXPECT_NE(result.outcome.out.find("argc=1\n"), std::string::npos) << "the probe did not run";
  struct stat status;
  ASSERT_EQ(stat(temp.c_str(), &status), 0) << "the missing parents were not created";
  EXPECT_EQ(status.st_uid, 65534u);
  expect_no_target_directories(temp);
}

TEST(TemporaryDirectory, UnusableEndsWithTheOpenMessageForTheMainProgram) {
  struct Case {
    const char* what;
    const char* temp;          // $TMPDIR, below the test's directory
    const char* locked;        // a directory made there first, root's and not writable for the user
    const char* regular_file;  // a regular file made there first
  };
  const Case cases[] = {
      // missing, and its parent is not writable for the user
      {"missing below a locked parent", "locked/missing", "locked", nullptr},
      // there, but not writable for the user
      {"unwritable", "locked", "locked", nullptr},
      // a regular file, and a path below one
      {"a regular file", "file", nullptr, "file"},
      {"below a regular file", "file/sub", nullptr, "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string app = dir / "app";
    write_packed_launcher(app, script_record("main", MINIMAL_MAIN) + file_record("lib/data", 0x00, "x"));
    if (c.locked) {
      ASSERT_EQ(mkdir((dir / c.locked).c_str(), 0755), 0);
    }
    if (c.regular_file) test::write_file(dir / c.regular_file, "not a directory\n");
    std::string temp = dir / c.temp;

    // Run as a user without rights: as root every directory would be writable.
    Launch launch({app}, {{"TMPDIR", temp}, {"QUOBIX_ONEFILE_START", START}}, become_nobody);
    Result result = launch.wait(60);
    ASSERT_FALSE(result.timed_out);
    std::string target = target_directory_of(temp, launch.pid(), START);
    EXPECT_EQ(result.outcome.exit_code, 2);
    EXPECT_EQ(result.outcome.out, "");
    EXPECT_EQ(result.outcome.err, open_failure(target + "/main"));
    EXPECT_FALSE(path_exists(target));
  }
}

// Someone who predicts the target directory's name (pid and start time) puts
// a directory or a link there first. The launcher must neither unpack into it
// nor remove it or what it leads to.
TEST(TemporaryDirectory, ATakenTargetDirectoryIsNeitherUsedNorRemoved) {
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link to another directory" : "a directory");
    TempDir dir;
    std::string app = dir / "app";
    write_packed_launcher(app, script_record("main", MINIMAL_MAIN));
    std::string temp = dir / "tmp";
    std::string victim = dir / "victim";
    ASSERT_EQ(mkdir(temp.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    test::write_file(victim + "/keep", "keep\n");

    // The child waits for the name to be taken before it starts the launcher.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    Launch launch({app}, {{"TMPDIR", temp}, {"QUOBIX_ONEFILE_START", START}}, [&] {
      close(gate[1]);
      char byte;
      if (read(gate[0], &byte, 1) != 1) _exit(124);
      close(gate[0]);
    });
    close(gate[0]);
    std::string target = target_directory_of(temp, launch.pid(), START);
    if (as_link) {
      ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
      test::write_file(target + "/keep", "keep\n");
    }
    ASSERT_EQ(write(gate[1], "x", 1), 1);
    close(gate[1]);

    Result result = launch.wait(60);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.outcome.exit_code, 2);
    EXPECT_EQ(result.outcome.err, open_failure(target + "/main"));
    EXPECT_EQ(test::read_file(as_link ? victim + "/keep" : target + "/keep"), "keep\n");
    EXPECT_TRUE(path_exists(target)) << "the launcher removed what it did not create";
    EXPECT_FALSE(path_exists(victim + "/main")) << "unpacked through the link";
    EXPECT_FALSE(path_exists(target + "/main")) << "unpacked into a directory it did not create";
  }
}

// ---- Limits: processes, file size, memory ----------------------------------------------

TEST(Limits, ForkFailureRemovesTheTreeAndReportsTheError) {
  TempDir dir;
  std::string app = dir / "app";
  write_packed_launcher(app, script_record("main", MINIMAL_MAIN) + file_record("lib/data", 0x00, "x"));
  std::string temp = dir / "tmp";
  ASSERT_EQ(mkdir(temp.c_str(), 0777), 0);
  chmod(temp.c_str(), 0777);

  // One process for the user: the launcher itself. The limit is set after
  // the user change, so that exec is not refused for it.
  // Under AddressSanitizer the leak check at exit needs a process of its own,
  // which the limit refuses: it is left out for this run.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string asan_options = std::string(asan ? asan : "") + ":detect_leaks=0";
  Launch launch({app}, {{"TMPDIR", temp}, {"QUOBIX_ONEFILE_START", START}, {"ASAN_OPTIONS", asan_options}}, [] {
    become_nobody();
    struct rlimit one = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(123);
  });
  Result result = launch.wait(60);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.outcome.exit_code, 2);
  EXPECT_EQ(result.outcome.out, "");
  EXPECT_EQ(result.outcome.err, "Error, couldn't launch child (fork): " + launcher_error_text(EAGAIN) + "\n");
  expect_no_target_directories(temp);
}

TEST(Limits, FileSizeLimitEndsWithTheUnpackError) {
  TempDir dir;
  std::string app = dir / "app";
  write_packed_launcher(app, script_record("main", MINIMAL_MAIN) +
                                 file_record("data/big", 0x00, incompressible_bytes(1 << 20, 2)));
  std::string temp = dir / "tmp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);

  // With SIGXFSZ ignored (inherited through exec) a write past the limit fails with EFBIG.
  Launch launch({app}, {{"TMPDIR", temp}, {"QUOBIX_ONEFILE_START", START}}, [] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {256 << 10, 256 << 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
  });
  Result result = launch.wait(60);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.outcome.exit_code, 2);
  EXPECT_EQ(result.outcome.out, "");
  EXPECT_EQ(result.outcome.err, unpack_failure(EFBIG));
  // The file cut short at the limit is removed with the rest of the tree.
  expect_no_target_directories(temp);
}

TEST(Limits, DecoderMemoryExhaustionEndsWithTheDecodeError) {
#if QUOBIX_SANITIZED
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  TempDir dir;
  std::string app = dir / "app";
  // The frame declares the largest window and no content size: the decoder
  // asks for about 128 MiB at its first call.
  write_packed_launcher_largest_window(app, script_record("main", MINIMAL_MAIN) +
                                                file_record("data", 0x00, std::string(1 << 20, 'z')));
  std::string temp = dir / "tmp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);

  Launch launch({app}, {{"TMPDIR", temp}, {"QUOBIX_ONEFILE_START", START}}, [] {
    struct rlimit limit = {64 << 20, 64 << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(123);
  });
  Result result = launch.wait(60);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.outcome.exit_code, 2);
  EXPECT_EQ(result.outcome.out, "Error, couldn't decode attached data.\n");
  EXPECT_EQ(result.outcome.err, "");
  expect_no_target_directories(temp);
}

// ---- A main program that leaves a grandchild --------------------------------------

TEST(Grandchild, TheLauncherReturnsTheChildsStatusAndRemovesTheTree) {
  TempDir dir;
  std::string app = dir / "app";
  write_packed_launcher(app, probe_record() + file_record("lib/data", 0x00, "x"));
  std::string temp = dir / "tmp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);

  Launch launch({app}, {{"TMPDIR", temp},
                        {"QUOBIX_ONEFILE_START", START},
                        {"PROBE_FORK_GRANDCHILD", "1"},
                        {"PROBE_GRANDCHILD_SLEEP", "120"},
                        {"PROBE_EXIT", "7"}});
  // The grandchild sleeps for two minutes: a launcher that waited for it would time out here.
  Result result = launch.wait(60);
  long grandchild = probe_report_number(result.outcome.out, "grandchild");
  if (grandchild > 0) kill(static_cast<pid_t>(grandchild), SIGKILL);
  ASSERT_FALSE(result.timed_out) << "the launcher waited for the grandchild";
  EXPECT_EQ(result.outcome.exit_code, 7) << result.outcome.err;
  EXPECT_EQ(result.outcome.err, "");
  EXPECT_GT(grandchild, 0) << result.outcome.out;
  expect_no_target_directories(temp);
}

// ---- Termination signals at random moments ------------------------------------------

// How one run ended; every run must end in one of these ways, quietly.
enum class Ending {
  CANCELLED,     // died of the signal before the main program ran: nothing left on disk
  PROGRAM_DIED,  // the main program died of it (sent to it or passed on), and the launcher with it
  COMPLETED,     // the signal had no effect, or came once the main program had ended
};
const char* ending_name(Ending ending) {
  switch (ending) {
    case Ending::CANCELLED: return "cancelled";
    case Ending::PROGRAM_DIED: return "main program died";
    case Ending::COMPLETED: return "completed";
  }
  return "?";
}

int env_count(const char* name, int fallback) {
  const char* value = getenv(name);
  return value && *value ? atoi(value) : fallback;
}

TEST(TerminationSignals, AtRandomMomentsLeaveNoChildAndNoTree) {
  TempDir dir;
  std::string app = dir / "app";
  // Some MiB in several files, at the top and in a directory, so that a
  // signal lands inside the extraction often enough.
  std::string entries = probe_record();
  for (int i = 0; i < 8; ++i) {
    entries += file_record("data/part-" + std::to_string(i), 0x00, incompressible_bytes(512 << 10, 10 + i));
    entries += file_record("top-" + std::to_string(i), 0x00, incompressible_bytes(64 << 10, 20 + i));
  }
  write_packed_launcher(app, entries);
  std::string temp = dir / "tmp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  const std::map<std::string, std::optional<std::string>> env = {
      {"TMPDIR", temp}, {"PROBE_SLEEP", "0.05"}, {"QUOBIX_ONEFILE_START", std::nullopt}};

  // How long a run takes until its main program starts, to spread the signals over it.
  std::string ready = dir / "ready";
  auto calibration_env = env;
  calibration_env["PROBE_READY"] = ready;
  double started = now_seconds();
  Launch calibration({app}, calibration_env);
  while (!path_exists(ready) && now_seconds() - started < 60) usleep(500);
  double until_ready = now_seconds() - started;
  Result calibrated = calibration.wait(60);
  ASSERT_EQ(calibrated.outcome.exit_code, 0) << calibrated.outcome.err;
  // Two runs in three are signalled while the launcher starts up and unpacks,
  // one in three while its main program runs (the probe sleeps 50 ms).
  std::uniform_real_distribution<double> early(0.0, until_ready), late(until_ready, until_ready + 0.06);

  const int runs = env_count("QUOBIX_SIGNAL_RUNS", 150);
  const int parallel = 4;
  std::mt19937 random(20261215);
  const int signals[] = {SIGTERM, SIGTERM, SIGINT, SIGQUIT};
  std::map<Ending, int> endings;
  int bursts = 0, groups = 0;

  for (int first = 0; first < runs; first += parallel) {
    struct Run {
      std::unique_ptr<Launch> launch;
      double start, delay;
      int signal_number, count;
      bool to_group;  // as a terminal sends it: the launcher and its child get it
    };
    std::vector<Run> batch;
    for (int i = first; i < std::min(runs, first + parallel); ++i) {
      Run run;
      run.delay = random() % 3 == 0 ? late(random) : early(random);
      run.signal_number = signals[random() % 4];
      run.count = random() % 5 == 0 ? 3 : 1;  // now and then a burst of three
      bursts += run.count > 1;
      run.to_group = random() % 2 == 0;
      groups += run.to_group;
      run.start = now_seconds();
      run.launch = std::make_unique<Launch>(std::vector<std::string>{app}, env, [] { setpgid(0, 0); });
      // Also here, so that the group exists before the first signal whichever side runs first.
      setpgid(run.launch->pid(), run.launch->pid());
      batch.push_back(std::move(run));
    }
    // Send each run its signal(s) at its moment.
    for (Run& run : batch) {
      for (int n = 0; n < run.count; ++n) {
        double at = run.start + run.delay + n * 0.002;
        while (now_seconds() < at) usleep(200);
        kill(run.to_group ? -run.launch->pid() : run.launch->pid(), run.signal_number);
      }
    }
    for (Run& run : batch) {
      pid_t pid = run.launch->pid();
      Result result = run.launch->wait(60);
      const test::Outcome& o = result.outcome;
      std::string context = "run with " + std::string(strsignal(run.signal_number)) +
                            (run.to_group ? " to the group" : "") + " x" +
                            std::to_string(run.count) + " after " + std::to_string(run.delay * 1000) +
                            " ms: exit " + std::to_string(o.exit_code) + ", signal " + std::to_string(o.signal) +
                            ", stderr \"" + o.err + "\"";
      ASSERT_FALSE(result.timed_out) << context;
      std::string prefix = "onefile_" + std::to_string(pid) + "_";
      long child = probe_report_number(o.out, "pid");
      Ending ending;
      if (o.signal == run.signal_number && o.err.empty()) {
        ending = child > 0 ? Ending::PROGRAM_DIED : Ending::CANCELLED;
      } else if (o.exit_code == 0 && o.err.empty()) {
        ending = Ending::COMPLETED;
      } else {
        FAIL() << "unexpected ending of a " << context;
      }
      ++endings[ending];
      for (const std::string& left : target_directories(temp)) {
        EXPECT_NE(left.rfind(prefix, 0), 0u) << "target directory left behind (" << ending_name(ending) << ") by a "
                                             << context;
      }
      if (child > 0) {
        EXPECT_FALSE(process_running(static_cast<pid_t>(child)))
            << "the main program outlived the launcher (" << ending_name(ending) << ") in a " << context;
        kill(static_cast<pid_t>(child), SIGKILL);
      }
    }
    if (HasFatalFailure()) return;
  }
  expect_no_target_directories(temp);

  std::cout << "[ signals  ] " << runs << " runs (" << bursts << " with bursts, " << groups
            << " to the process group), delays 0.." << static_cast<int>((until_ready + 0.06) * 1000)
            << " ms, main program started after " << static_cast<int>(until_ready * 1000) << " ms:";
  for (const auto& [ending, count] : endings) std::cout << " " << ending_name(ending) << " " << count << ";";
  std::cout << std::endl;
}

}  // namespace
}  // namespace quobix::reliability
