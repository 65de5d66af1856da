// Tree removal on real temporary trees. Failures of unlink, lstat and rmdir
// need a user the file permissions apply to: those cases drop to uid/gid 65534
// in a forked child (the tests run as root).
#include <dirent.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "support/support.h"

namespace quobix {
namespace {

using test::directory_names;
using test::path_exists;
using test::TempDir;
using test::write_file;

constexpr uid_t NOBODY = 65534;

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The names from `name` onwards in readdir order: what a removal stopped at
// `name` leaves behind.
std::vector<std::string> from(const std::vector<std::string>& order, const std::string& name) {
  auto at = std::find(order.begin(), order.end(), name);
  return sorted(std::vector<std::string>(at, order.end()));
}

void make_directory(const std::string& path, mode_t mode, uid_t owner) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

TEST(RemoveDirectoryTree, RemovesEverythingButNeverFollowsALink) {
  TempDir tmp;
  const std::string outside = tmp / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  write_file(outside + "/keep", "kept");

  const std::string tree = tmp / "tree";
  for (const char* dir : {"", "/..x", "/sub", "/sub/nested", "/sub/nested/deeper", "/sub/nested/empty"})
    ASSERT_EQ(mkdir((tree + dir).c_str(), 0700), 0) << dir;
  for (const char* file : {"/plain", "/...", "/.x", "/..x/f", "/sub/nested/deeper/file"})
    write_file(tree + file, "x");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/to_outside_dir").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/sub/to_outside_file").c_str()), 0);
  ASSERT_EQ(symlink("plain", (tree + "/to_plain").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tree + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0600), 0);

  EXPECT_EQ(remove_directory_tree(tree.c_str()), 0);
  EXPECT_FALSE(path_exists(tree));
  EXPECT_EQ(directory_names(outside), std::vector<std::string>{"keep"});
  EXPECT_EQ(test::read_file(outside + "/keep"), "kept");
}

TEST(RemoveDirectoryTree, StartingPoints) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  ASSERT_EQ(mkdir((tmp / "empty").c_str(), 0700), 0);
  struct Case {
    const char* name;
    int result;
    bool remains;
  } cases[] = {
      {"missing", -1, false},  // cannot be opened
      {"file", -1, true},      // not a directory: opendir fails, the file stays
      {"empty", 0, false},     // nothing inside: only the rmdir
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remove_directory_tree((tmp / c.name).c_str()), c.result) << c.name;
    EXPECT_EQ(path_exists(tmp / c.name), c.remains) << c.name;
  }
}

TEST(RemoveDirectoryTree, FirstFailureStopsEverythingWithoutPrivileges) {
  TempDir tmp;  // root's: nobody cannot remove a directory directly inside it

  // a: everything inside can go, but the rmdir of a itself fails: still 0.
  make_directory(tmp / "a", 0755, NOBODY);
  make_directory(tmp / "a/sub", 0755, NOBODY);
  write_file(tmp / "a/f1", "x");
  write_file(tmp / "a/sub/f2", "x");

  // b: b/mid/locked is root's and read-only for nobody, so unlinking
  // locked/keep fails; entries read after mid (in b) and after locked (in mid)
  // must stay.
  make_directory(tmp / "b", 0755, NOBODY);
  make_directory(tmp / "b/mid", 0755, NOBODY);
  make_directory(tmp / "b/mid/locked", 0755, 0);
  write_file(tmp / "b/mid/locked/keep", "x");
  for (int i = 0; i < 6; ++i) {
    write_file(tmp / ("b/e" + std::to_string(i)), "x");
    write_file(tmp / ("b/mid/m" + std::to_string(i)), "x");
  }
  std::vector<std::string> b_order = directory_names(tmp / "b");
  std::vector<std::string> mid_order = directory_names(tmp / "b/mid");

  // c: c/blind can be listed but not searched, so lstat of its entry fails.
  make_directory(tmp / "c", 0755, NOBODY);
  make_directory(tmp / "c/blind", 0744, 0);
  write_file(tmp / "c/blind/f", "x");

  test::Outcome outcome = test::run_in_child([&] {
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
      printf("cannot drop privileges\n");
      return;
    }
    for (const char* top : {"a", "b", "c"})
      printf("%s=%d\n", top, remove_directory_tree((tmp / top).c_str()));
  });
  EXPECT_EQ(outcome.out, "a=0\nb=-1\nc=-1\n");
  EXPECT_EQ(outcome.err, "");

  EXPECT_EQ(directory_names(tmp / "a"), std::vector<std::string>{});
  EXPECT_TRUE(path_exists(tmp / "a"));
  EXPECT_EQ(sorted(directory_names(tmp / "b")), from(b_order, "mid"));
  EXPECT_EQ(sorted(directory_names(tmp / "b/mid")), from(mid_order, "locked"));
  EXPECT_EQ(directory_names(tmp / "b/mid/locked"), std::vector<std::string>{"keep"});
  EXPECT_EQ(directory_names(tmp / "c/blind"), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace quobix
