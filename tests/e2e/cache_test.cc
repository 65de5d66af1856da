// The cache mode seen from outside: the first start installs one entry and
// execs the program in place, later starts write nothing, racing first starts
// agree on one entry, an interrupted one leaves nothing that a later start
// keeps, a cache that is not the user's alone is neither used nor touched,
// and an upgrade removes the old entry only once nothing runs from it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "launch.h"

namespace quobix::e2e {
namespace {

std::vector<std::string> sorted_names(const std::string& path) {
  std::vector<std::string> names = test::directory_names(path);
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes zstd cannot shrink, so that unpacking them takes a while.
std::string incompressible(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// A sandbox whose cache directory is its own: XDG_CACHE_HOME is dir/cache.
struct CacheBox : Sandbox {
  const std::string cache = dir / "cache";
  const std::string root = cache + "/quobix";
  ProcessOptions options(std::map<std::string, std::optional<std::string>> env = {}) const {
    env.emplace("XDG_CACHE_HOME", cache);
    return Sandbox::options(env);
  }
  std::string warning(const std::string& path, const std::string& reason) const {
    return "Warning, not using the cache '" + path + "': " + reason + "; unpacking to a temporary directory.\n";
  }
};

struct FileStamp {
  ino_t inode = 0;
  timespec modified{}, changed{}, accessed{};
  bool operator==(const FileStamp& other) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return inode == other.inode && same(modified, other.modified) && same(changed, other.changed);
  }
};
FileStamp stamp_of(const std::string& path) {
  struct stat status = {};
  lstat(path.c_str(), &status);
  return {status.st_ino, status.st_mtim, status.st_ctim, status.st_atim};
}

TEST(Cache, FirstStartInstallsOneEntryAndLaterStartsWriteNothing) {
  CacheBox box;
  pack_probe(box, {"--cache", "--arg", "{APP_DIR}"}, {{"data/file", "content"}});
  const std::string entry = cache_entry_of(box.app);
  ASSERT_EQ(entry.substr(0, 4), "app-");
  ASSERT_EQ(entry.size(), 4u + 32u);
  const std::string entry_path = real_path(box.dir.path()) + "/cache/quobix/" + entry;

  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "later start");
    FileStamp before = stamp_of(box.root + "/" + entry + "/probe");
    std::unique_ptr<CreationWatch> watch;
    if (start > 0) watch = std::make_unique<CreationWatch>(box.root + "/" + entry);
    Outcome outcome = box.run({"user"}, box.options({{"PROBE_EXIT", "5"}}));

    EXPECT_EQ(outcome.exit_code, 5) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    Report report = parse_report(outcome.out);
    ASSERT_TRUE(report.valid) << outcome.out;
    EXPECT_EQ(report.exe, entry_path + "/probe");
    EXPECT_EQ(report.args, (std::vector<std::string>{real_path(box.app), entry_path, "user"}));
    // Exec'd in place: the program's parent is whoever started the packed file.
    EXPECT_EQ(report.ppid, getpid());
    EXPECT_EQ(report.var("QUOBIX_ONEFILE_PARENT"), std::to_string(report.pid));
    EXPECT_EQ(sorted_names(box.root), std::vector<std::string>{entry});
    EXPECT_EQ(test::read_file(box.root + "/" + entry + "/data/file"), "content");
    EXPECT_TRUE(box.leftovers().empty());
    if (start > 0) {
      EXPECT_EQ(stamp_of(box.root + "/" + entry + "/probe"), before);
      EXPECT_EQ(watch->creations("data"), 0);
      EXPECT_EQ(watch->creations("probe"), 0);
    }
  }
  struct stat status;
  ASSERT_EQ(lstat(box.root.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat((box.root + "/" + entry).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// Every start racing to be the first ends well, and only one entry remains.
TEST(Cache, ConcurrentFirstStartsAgreeOnOneEntry) {
  CacheBox box;
  pack_probe(box, {"--cache=race"}, {{"data/big", incompressible(2 << 20, 7)}});
  const std::string entry = cache_entry_of(box.app);
  std::vector<std::unique_ptr<BackgroundProcess>> starts;
  for (int i = 0; i < 20; ++i) {
    starts.push_back(std::make_unique<BackgroundProcess>(std::vector<std::string>{box.app, std::to_string(i)},
                                                         box.options({{"PROBE_EXIT", std::to_string(i)}})));
  }
  for (int i = 0; i < 20; ++i) {
    Outcome outcome = starts[i]->wait();
    EXPECT_EQ(outcome.exit_code, i) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    Report report = parse_report(outcome.out);
    EXPECT_EQ(report.exe, real_path(box.root) + "/" + entry + "/probe");
    EXPECT_EQ(report.args.size(), 2u);
  }
  EXPECT_EQ(sorted_names(box.root), std::vector<std::string>{entry});
  EXPECT_TRUE(box.leftovers().empty());
}

// A first start killed while it unpacks leaves its own sibling, never the
// entry; the next start installs the entry and removes the leftover.
TEST(Cache, KilledFirstStartLeavesNothingThatIsKept) {
  CacheBox box;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 24; ++i) files["data/" + std::to_string(i)] = incompressible(2 << 20, i);
  pack_probe(box, {"--cache"}, files);
  const std::string entry = cache_entry_of(box.app);

  BackgroundProcess killed({box.app}, box.options());
  auto leftover_appears = [&] {
    for (const std::string& name : test::directory_names(box.root))
      if (name.rfind(entry + ".tmp-", 0) == 0 && test::path_exists(box.root + "/" + name + "/data")) return true;
    return false;
  };
  ASSERT_TRUE(wait_until(leftover_appears));
  kill(killed.pid(), SIGKILL);
  Outcome outcome = killed.wait();
  ASSERT_EQ(outcome.signal, SIGKILL) << "the first start ended before it could be killed";
  EXPECT_FALSE(test::path_exists(box.root + "/" + entry));
  ASSERT_EQ(test::directory_names(box.root).size(), 1u);

  outcome = box.run({}, box.options());
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(sorted_names(box.root), std::vector<std::string>{entry});
}

// A cache directory that is not the user's alone is never used nor touched:
// the run unpacks into the temporary directory, with one warning line.
TEST(Cache, UntrustedDirectoryIsNeitherUsedNorTouched) {
  struct Case {
    const char* what;
    bool entry;  // the entry is spoiled (else {CACHE_DIR}/quobix)
    std::function<void(const std::string& path, const std::string& elsewhere)> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"root is a link", false,
       [](const std::string& path, const std::string& elsewhere) {
         mkdir(elsewhere.c_str(), 0700);
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       },
       "it is a symbolic link"},
      {"root owned by another user", false,
       [](const std::string& path, const std::string&) {
         mkdir(path.c_str(), 0700);
         ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
       },
       "it is owned by another user"},
      {"root writable by others", false,
       [](const std::string& path, const std::string&) {
         mkdir(path.c_str(), 0700);
         ASSERT_EQ(chmod(path.c_str(), 0777), 0);
       },
       "it is writable by group or others"},
      {"root is a file", false,
       [](const std::string& path, const std::string&) { test::write_file(path, "x", 0600); },
       "it is not a directory"},
      {"entry writable by group", true,
       [](const std::string& path, const std::string&) { ASSERT_EQ(chmod(path.c_str(), 0770), 0); },
       "it is writable by group or others"},
      {"entry is a link", true,
       [](const std::string& path, const std::string& elsewhere) {
         ASSERT_EQ(rename(path.c_str(), elsewhere.c_str()), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       },
       "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheBox box;
    pack_probe(box, {"--cache"});
    const std::string entry = cache_entry_of(box.app);
    mkdir(box.cache.c_str(), 0700);
    if (c.entry) {
      ASSERT_EQ(box.run({}, box.options()).exit_code, 0);
    }
    const std::string spoiled = c.entry ? box.root + "/" + entry : box.root;
    c.spoil(spoiled, box.dir / "elsewhere");
    const std::vector<std::string> before = sorted_names(box.cache), inside = sorted_names(spoiled);
    struct stat was;
    lstat(spoiled.c_str(), &was);

    Outcome outcome = box.run({}, box.options());
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, box.warning(spoiled, c.reason));
    Report report = parse_report(outcome.out);
    EXPECT_EQ(report.exe.rfind(real_path(box.tmp) + "/onefile_", 0), 0u) << report.exe;
    EXPECT_TRUE(box.leftovers().empty());
    EXPECT_EQ(sorted_names(box.cache), before);
    EXPECT_EQ(sorted_names(spoiled), inside);
    EXPECT_TRUE(sorted_names(box.dir / "elsewhere").size() <= 1u);
    struct stat is;
    lstat(spoiled.c_str(), &is);
    EXPECT_EQ(is.st_mode, was.st_mode);
    EXPECT_EQ(is.st_uid, was.st_uid);
    EXPECT_EQ(is.st_ino, was.st_ino);
  }
}

// No room under the cache: the first start fails as the temporary mode does,
// and nothing carries the entry's name.
TEST(Cache, FullFileSystemFailsCleanly) {
  CacheBox box;
  pack_probe(box, {"--cache"}, {{"data/big", incompressible(3 << 20, 3)}});
  const std::string entry = cache_entry_of(box.app);
  Tmpfs tmpfs(box.cache, "size=1m,mode=0700");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.why_not();

  Outcome outcome = box.run({}, box.options());
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error, couldn't unpack file to target path.: " + launcher_error(ENOSPC) + "\n");
  EXPECT_FALSE(test::path_exists(box.root + "/" + entry));
}

// An upgrade (same name, new content) removes the old entry, unless a copy of
// the old version still runs from it.
TEST(Cache, UpgradeRemovesTheOldEntryOnceNothingRunsFromIt) {
  for (bool old_runs : {false, true}) {
    SCOPED_TRACE(old_runs ? "old copy running" : "nothing running");
    CacheBox box;
    const std::string old_app = box.dir / "old", new_app = box.dir / "new";
    pack_probe(box, {"--cache=tool"}, {{"version", "1"}}, "probe", old_app);
    pack_probe(box, {"--cache=tool"}, {{"version", "2"}}, "probe", new_app);
    const std::string old_entry = cache_entry_of(old_app), new_entry = cache_entry_of(new_app);
    ASSERT_NE(old_entry, new_entry);
    ASSERT_EQ(test::run_process({old_app}, box.options()).exit_code, 0);

    std::unique_ptr<BackgroundProcess> running;
    if (old_runs) {
      running = std::make_unique<BackgroundProcess>(
          std::vector<std::string>{old_app}, box.options({{"PROBE_READY", box.ready}, {"PROBE_SLEEP", "300"}}));
      ASSERT_TRUE(box.wait_ready());
    }
    Outcome outcome = test::run_process({new_app}, box.options());
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    std::vector<std::string> expected{new_entry};
    if (old_runs) expected.push_back(old_entry);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_names(box.root), expected);
    if (running) {
      kill(running->pid(), SIGKILL);
      running->wait();
    }
  }
}

// Started in place, the program's end is the caller's to see: its status or
// its signal, on the first start and on a later one.
TEST(Cache, ProgramThatDiesByASignalEndsTheStartBySignal) {
  CacheBox box;
  pack_probe(box, {"--cache"});
  for (const char* start : {"first", "later"}) {
    SCOPED_TRACE(start);
    Outcome outcome = box.run({}, box.options({{"PROBE_KILL_SELF", "TERM"}}));
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_EQ(without_emulator_note(outcome.err), "");
  }
}

// An entry whose main program went missing is unpacked again, as a first start.
TEST(Cache, EntryWithoutItsMainProgramIsUnpackedAgain) {
  CacheBox box;
  pack_probe(box, {"--cache"}, {}, "bin/probe");
  const std::string entry = cache_entry_of(box.app);
  ASSERT_EQ(box.run({}, box.options()).exit_code, 0);
  ASSERT_EQ(unlink((box.root + "/" + entry + "/bin/probe").c_str()), 0);

  Outcome outcome = box.run({}, box.options());
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(parse_report(outcome.out).exe, real_path(box.root) + "/" + entry + "/bin/probe");
  EXPECT_EQ(sorted_names(box.root), std::vector<std::string>{entry});
}

// A cache on a noexec mount: the second line names XDG_CACHE_HOME.
TEST(Cache, NoexecMountGetsASecondLine) {
  CacheBox box;
  pack_probe(box, {"--cache"});
  const std::string entry = cache_entry_of(box.app);
  Tmpfs tmpfs(box.cache, "size=4m,mode=0700", MS_NOEXEC);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.why_not();

  Outcome outcome = box.run({}, box.options());
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.err, exec_failure_message(EACCES) + "Error, '" + real_path(box.root) + "/" + entry +
                             "' is on a file system mounted noexec; set XDG_CACHE_HOME to a directory where "
                             "programs may run.\n");
}

}  // namespace
}  // namespace quobix::e2e
