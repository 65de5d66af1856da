// Scanning trees: order, the main program, limits, exclusions, the output inside the tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "packer/pack.h"
#include "payload/payload.h"
#include "support/support.h"

namespace quobix::packer {
namespace {

using namespace std::string_literals;
using test::TempDir;
using test::write_file;


// Directories are never entries themselves: only files and links are listed, and a directory with
// nothing in it goes to empty_directories. "only" is left out of that list because it holds a
// directory, and "bin" because it holds a file.
TEST(PackScan, MainFirstThenBytewiseOrder) {
  TempDir tree;
  mkdir((tree / "bin").c_str(), 0755);
  mkdir((tree / "a").c_str(), 0755);
  mkdir((tree / "a/empty").c_str(), 0755);
  mkdir((tree / "only").c_str(), 0755);
  mkdir((tree / "only/empty").c_str(), 0755);
  write_file(tree / "bin/run", "#!/bin/sh\n", 0644);  // not executable on disk
  write_file(tree / "a.b", "x", 0755);
  write_file(tree / "a/z", "zz", 0644);
  write_file(tree / "\xC3\xA9", "", 0600);  // a UTF-8 name sorts after ASCII
  write_file(tree / "Z", "", 0700);
  // The link is packed as a link with its target text, so a missing target does not fail the scan.
  symlink("/does/not/exist", (tree / "a/dangling").c_str());

  // The main program is given with "./" and a doubled slash and is still matched to the entry
  // named "bin/run".
  const TreeScan scan = scan_tree(tree.path(), "./bin//run");
  std::vector<std::string> names;
  for (const TreeEntry& e : scan.entries) names.push_back(e.name);
  // After the main program the names sort by byte value: "Z" (0x5A) before "a.b", "a.b" before
  // "a/dangling" because '.' (0x2E) is below '/' (0x2F), and the two-byte UTF-8 name (first byte
  // 0xC3) last.
  EXPECT_EQ(names, (std::vector<std::string>{"bin/run", "Z", "a.b", "a/dangling", "a/z", "\xC3\xA9"}));
  EXPECT_TRUE(scan.entries[0].executable);  // the main program always is
  EXPECT_TRUE(scan.entries[1].executable);  // 0700
  EXPECT_TRUE(scan.entries[2].executable);  // 0755
  EXPECT_TRUE(scan.entries[3].link);
  EXPECT_EQ(scan.entries[3].target, "/does/not/exist");
  EXPECT_FALSE(scan.entries[4].executable);
  EXPECT_EQ(scan.entries[4].size, 2u);
  EXPECT_FALSE(scan.entries[5].executable);
  EXPECT_EQ(scan.empty_directories, (std::vector<std::string>{"a/empty", "only/empty"}));
  // name NUL flags size data for each file, name NUL flags target NUL for the link, end record.
  const uint64_t expected = (7 + 2 + 8 + 10) + (1 + 2 + 8) + (3 + 2 + 8 + 1) + (10 + 2 + 15 + 1) +
                            (3 + 2 + 8 + 2) + (2 + 2 + 8) + 1;
  // In the sum, the 2 in each term stands for the NUL and the flags, and the 8 for the size.
  // Worked for "bin/run": 7 name bytes + 2 + 8 + 10 data bytes gives 27, and for the link: 10 + 2
  // + 15 target bytes + 1 NUL gives 28.
  EXPECT_EQ(scan.stream_size, expected);
}

// Each row must be refused with exactly its message. "dir/../dir/app" is refused even though it
// ends inside the tree, and "via/app" is refused because it goes through a link.
TEST(PackScan, MainProgramRefusals) {
  TempDir tree;
  mkdir((tree / "dir").c_str(), 0755);
  write_file(tree / "dir/app", "x");
  symlink("dir", (tree / "via").c_str());
  symlink("dir/app", (tree / "alias").c_str());
  symlink("/bin/sh", (tree / "outside").c_str());
  struct Row {
    const char* main;
    const char* message;
  } rows[] = {
      {"", "--main is empty"},
      {"/dir/app", "--main '/dir/app' must be relative to the packed directory"},
      {"../x", "--main '../x' leads outside the packed directory"},
      {"dir/../dir/app", "--main 'dir/../dir/app' leads outside the packed directory"},
      {".", "--main '.' names the packed directory itself"},
      {"dir", "--main 'dir' is not a regular file"},
      {"via/app", "--main 'via/app' passes through the symbolic link 'via'"},
      {"alias", "--main 'alias' is a symbolic link, not a regular file"},
      {"outside", "--main 'outside' is a symbolic link, not a regular file"},
      {"dir/app/x", "--main 'dir/app/x': 'dir/app' is not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.main);
    try {
      main_program_name(tree.path(), row.main);
      ADD_FAILURE() << "accepted";
    } catch (const PackError& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
    }
  }
  // A missing file is refused as well, but its message is not pinned.
  EXPECT_THROW(main_program_name(tree.path(), "missing"), PackError);
  // "." components are dropped, giving the canonical name.
  EXPECT_EQ(main_program_name(tree.path(), "./dir/./app"), "dir/app");
}

TEST(PackScan, NameAndTargetLimits) {
  TempDir tree;
  write_file(tree / "m", "");
  // 1023 bytes in two components (the file system allows 255 per component).
  std::string deep;
  // Each pass adds 200 bytes (199 'd' and a slash) and creates that directory. The loop runs while
  // the size is below 823, so it stops at 1000 bytes in five levels, and the 23 'f' that follow
  // bring the name to 1023.
  while (deep.size() < 1023 - 200) {
    deep += std::string(199, 'd') + "/";
    mkdir((tree / deep).c_str(), 0755);
  }
  const std::string longest = deep + std::string(1023 - deep.size(), 'f');
  ASSERT_EQ(longest.size(), 1023u);
  write_file(tree / longest, "");
  symlink(std::string(1023, 't').c_str(), (tree / "link").c_str());
  // The three entries are "m", the 1023-byte file and the link; the non-empty directories on the
  // way are not entries.
  EXPECT_EQ(scan_tree(tree.path(), "m").entries.size(), 3u);

  write_file(tree / (longest + "g"), "");  // 1024 bytes
  EXPECT_THROW(scan_tree(tree.path(), "m"), PackError);
  // Both are removed so that the next scan fails on the link target alone.
  unlink((tree / (longest + "g")).c_str());
  unlink((tree / "link").c_str());
  symlink(std::string(1024, 't').c_str(), (tree / "link").c_str());
  try {
    scan_tree(tree.path(), "m");
    ADD_FAILURE() << "accepted";
  } catch (const PackError& error) {
    EXPECT_EQ(std::string(error.what()), "link target longer than 1023 bytes: 'link'");
  }
}

TEST(PackScan, ExcludePatterns) {
  struct Row {
    const char* pattern;
    const char* name;
    bool excluded;
  } rows[] = {
      {"*.pyc", "a.pyc", true},          {"*.pyc", "lib/x/a.pyc", true},  // no "/": the last name anywhere
      {"__pycache__", "lib/__pycache__", true}, {"test", "lib/tests", false},
      {"lib/*.so", "lib/x.so", true},     {"lib/*.so", "lib/sub/x.so", false},  // "*" stays within a name
      {"lib/*/x.so", "lib/sub/x.so", true}, {"lib", "lib", true},
      {"doc/*", "doc/a", true},           {"doc/*", "src/doc/a", false},
      {"[ab]?", "ax", true},              {"[ab]?", "cx", false},
  };
  // excluded() judges the pattern against the relative name only; no file needs to exist.
  for (const Row& row : rows) EXPECT_EQ(excluded(row.pattern, row.name), row.excluded) << row.pattern << " " << row.name;
}

TEST(PackScan, ExcludedDirectoriesAreNotEntered) {
  TempDir tree;
  write_file(tree / "m", "#!/bin/sh\n", 0755);
  mkdir((tree / "cache").c_str(), 0700);
  write_file(tree / "cache/f", "");
  chmod((tree / "cache").c_str(), 0);  // would fail the scan if it were read
  // The options give "cache" as the only exclusion and an empty output path.
  const TreeScan scan = scan_tree(tree.path(), "m", {{"cache"}, ""});
  ASSERT_EQ(scan.entries.size(), 1u);
  // An excluded directory is not reported as empty either.
  EXPECT_TRUE(scan.empty_directories.empty());
  // Permissions are restored so that the temporary tree can be removed afterwards.
  chmod((tree / "cache").c_str(), 0700);
}

TEST(PackScan, TheOutputAndItsTemporariesAreSkippedWhereTheyAreWritten) {
  TempDir tree;
  write_file(tree / "m", "#!/bin/sh\n", 0755);
  mkdir((tree / "sub").c_str(), 0755);
  write_file(tree / "out", "earlier output");
  // Skipped because it sits beside the output and is the output's name behind ".out." with a
  // six-character suffix; ".out.toolong" has a longer suffix and is packed.
  write_file(tree / ".out.a1B2c3", "");
  write_file(tree / "sub/.out.a1B2c3", "");  // not beside the output: packed
  write_file(tree / ".out.toolong", "");
  symlink("out", (tree / "alias").c_str());  // a link to the output is packed as a link
  const TreeScan scan = scan_tree(tree.path(), "m", {{}, tree / "out"});
  std::vector<std::string> names;
  for (const TreeEntry& e : scan.entries) names.push_back(e.name);
  // "m" leads as the main program, then the bytewise order puts ".out.toolong" ('.' is 0x2E)
  // before "alias" and "sub/.out.a1B2c3".
  EXPECT_EQ(names, (std::vector<std::string>{"m", ".out.toolong", "alias", "sub/.out.a1B2c3"}));
  // The skipped names come back sorted in the same bytewise order.
  EXPECT_EQ(scan.skipped_outputs, (std::vector<std::string>{".out.a1B2c3", "out"}));
  try {
    // Naming the output as the main program is refused, even though the file is present.
    scan_tree(tree.path(), "out", {{}, tree / "out"});
    ADD_FAILURE() << "accepted";
  } catch (const PackError& error) {
    EXPECT_STREQ(error.what(), "--main 'out' is the output file");
  }
}

}  // namespace
}  // namespace quobix::packer
