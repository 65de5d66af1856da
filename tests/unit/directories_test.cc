// Directory creation and its memo, on real temporary trees.
//
// The memo is process-wide and fork copies it, so every case runs in a forked
// child (the test process itself never records anything): what one case
// records cannot answer for another. Inside the child a failed check prints a
// line on standard output, which the parent expects to stay empty.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "paths/paths.h"
#include "support/support.h"

namespace quobix {
namespace {

using test::path_exists;
using test::run_in_child;
using test::TempDir;

void check(bool ok, const std::string& what) {
  if (!ok) printf("failed: %s\n", what.c_str());
}

bool is_directory(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Every directory below `root`, as paths relative to it.
std::set<std::string> directories_below(const std::string& root) {
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink())
      found.insert(std::filesystem::relative(entry.path(), root).string());
  }
  return found;
}

// Runs `body` in a child and expects it to end normally with no failed check.
void expect_clean_child(const std::function<void()>& body) {
  test::Outcome outcome = run_in_child(body);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

TEST(EnsureDirectory, MemoAnswersWithoutAskingTheFileSystem) {
  TempDir tmp;
  expect_clean_child([&] {
    const std::string d = tmp / "d";
    check(ensure_directory(d.c_str()) && is_directory(d), "creates d");
    rmdir(d.c_str());
    // A removed but recorded directory is still "there", and not recreated.
    check(ensure_directory(d.c_str()), "recorded d answers true");
    check(!path_exists(d), "recorded d is not recreated");
    // Paths are compared byte for byte: "d/" is not the recorded "d".
    check(ensure_directory((d + "/").c_str()) && is_directory(d), "d/ is tested and created");
  });
}

TEST(EnsureDirectory, AnyExistingFileCountsAndIsRecorded) {
  TempDir tmp;
  expect_clean_child([&] {
    const std::string f = tmp / "f";
    test::write_file(f, "data");
    check(ensure_directory(f.c_str()), "a regular file answers true");
    check(!is_directory(f) && test::read_file(f) == "data", "the file is left alone");
    unlink(f.c_str());
    check(ensure_directory(f.c_str()) && !path_exists(f), "the file was recorded");
  });
}

TEST(EnsureDirectory, FailedMkdirRecordsNothing) {
  TempDir tmp;
  expect_clean_child([&] {
    const std::string x = tmp / "missing/x";
    check(!ensure_directory(x.c_str()), "mkdir without parent fails");
    mkdir((tmp / "missing").c_str(), 0700);
    check(ensure_directory(x.c_str()) && is_directory(x), "tested again and created");
  });
}

TEST(EnsureDirectory, MemoHoldsTheFirst1024AndStillCreatesTheRest) {
  TempDir tmp;
  expect_clean_child([&] {
    constexpr int total = MAX_KNOWN_DIRECTORIES + 2;
    std::vector<std::string> paths;
    for (int i = 0; i < total; ++i) {
      paths.push_back(tmp / std::to_string(i));
      check(ensure_directory(paths[i].c_str()) && is_directory(paths[i]), "creates " + paths[i]);
    }
    // Removed behind the memo's back: a recorded one still answers true without
    // being recreated; one past the memo's capacity is tested and created again.
    for (int i = 0; i < total; ++i) {
      rmdir(paths[i].c_str());
      check(ensure_directory(paths[i].c_str()), "true for " + paths[i]);
      bool recorded = i < MAX_KNOWN_DIRECTORIES;
      check(is_directory(paths[i]) != recorded,
            paths[i] + (recorded ? " should be recorded" : " should not be recorded"));
    }
  });
}

TEST(EnsureParentDirectories, MakesTheContainingDirectoryTopDown) {
  TempDir tmp;
  expect_clean_child([&] {
    // Relative paths, so that "x" and "/x" stay meaningful inside the tree.
    if (chdir(tmp.path().c_str()) != 0) return check(false, "chdir");
    struct Case {
      const char* path;
      std::vector<std::string> created;  // directories this call adds
    } cases[] = {
        {"", {}},                                  // empty: nothing
        {"x", {}},                                 // no '/': no parent to make
        {"/x", {}},                                // only a leading '/': root is never made
        {"a/b/", {"a", "a/b"}},                    // trailing '/': the path itself is the parent
        {"t/main", {"t"}},                         // parent exists: only the directory itself
        {"p/q/r/main", {"p", "p/q", "p/q/r"}},     // several missing ancestors
        {"p/q/s/main", {"p/q/s"}},                 // joins an existing chain
        {"s//u/v", {"s", "s/u"}},                  // "s//u" has the parent "s/", made first
    };
    std::set<std::string> expected;
    for (const Case& c : cases) {
      ensure_parent_directories(c.path);
      expected.insert(c.created.begin(), c.created.end());
      check(directories_below(tmp.path()) == expected, std::string("after '") + c.path + "'");
    }
  });
}

TEST(EnsureParentDirectories, RecordsEveryLevelCreatedOrFound) {
  TempDir tmp;
  expect_clean_child([&] {
    mkdir((tmp / "e").c_str(), 0700);
    ensure_parent_directories((tmp / "e/main").c_str());      // found existing
    ensure_parent_directories((tmp / "p/q/r/main").c_str());  // p, p/q, p/q/r created
    for (const char* level : {"p/q/r", "p/q", "p", "e"}) rmdir((tmp / level).c_str());
    // A second entry in a recorded directory is answered without the disk.
    ensure_parent_directories((tmp / "p/q/r/other").c_str());
    ensure_parent_directories((tmp / "e/other").c_str());
    for (const char* level : {"p/q/r", "p/q", "p", "e"}) {
      check(ensure_directory((tmp / level).c_str()), std::string("true for ") + level);
      check(!path_exists(tmp / level), std::string("recorded ") + level);
    }
    // The climb stopped where mkdir of p succeeded: the existing directory
    // above it was never asked, so it was not recorded.
    rmdir(tmp.path().c_str());
    check(ensure_directory(tmp.path().c_str()) && is_directory(tmp.path()), "tmp not recorded");
  });
}

TEST(EnsureParentDirectories, ClimbStopsAtTheFirstAcceptedLevel) {
  TempDir tmp;
  expect_clean_child([&] {
    // "a" is recorded, then removed: the climb from a/b/c stops at "a" and
    // does not make it again, so the second attempt at a/b fails silently.
    ensure_directory((tmp / "a").c_str());
    rmdir((tmp / "a").c_str());
    ensure_parent_directories((tmp / "a/b/c").c_str());
    check(!path_exists(tmp / "a"), "a not recreated");

    // A regular file on the way is accepted as the existing level; nothing can
    // be made below it, and it is recorded.
    test::write_file(tmp / "f", "");
    ensure_parent_directories((tmp / "f/g/h").c_str());
    check(test::read_file(tmp / "f").empty() && !is_directory(tmp / "f"), "f left a file");
    unlink((tmp / "f").c_str());
    check(ensure_directory((tmp / "f").c_str()) && !path_exists(tmp / "f"), "f recorded");
  });
}

// "a/a/.../a" of `length` characters.
std::string deep_path(size_t length) {
  std::string path;
  while (path.size() + 2 <= length) path += "a/";
  path.resize(length, 'a');
  return path;
}

TEST(EnsureParentDirectories, LongestPathWithEveryLevelMissingNeedsNoDeepStack) {
  TempDir tmp;
  expect_clean_child([&] {
    if (chdir(tmp.path().c_str()) != 0) return check(false, "chdir");
    std::string path = deep_path(PATH_BUFFER_SIZE - 1);  // 4095 characters, 2047 missing levels
    ensure_parent_directories(path.c_str());
    std::string level = path.substr(0, path.rfind('/'));
    check(is_directory(level), "deepest parent made");
    check(!path_exists(path), "the path itself is not made");
    // Removed level by level from below: a recursive removal would hold one
    // directory stream per level.
    size_t levels = 0;
    for (;;) {
      if (rmdir(level.c_str()) != 0) return check(false, "rmdir " + std::to_string(levels));
      ++levels;
      size_t slash = level.rfind('/');
      if (slash == std::string::npos) break;
      level.resize(slash);
    }
    check(levels == 2047, "levels made: " + std::to_string(levels));
  });
}

TEST(EnsureParentDirectories, AbortsOnAPathOfBufferSize) {
  TempDir tmp;
  test::Outcome outcome = run_in_child([&] {
    if (chdir(tmp.path().c_str()) != 0) return;
    ensure_parent_directories(deep_path(PATH_BUFFER_SIZE).c_str());
  });
  EXPECT_EQ(outcome.signal, SIGABRT);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace quobix
