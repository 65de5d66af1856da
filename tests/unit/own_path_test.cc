#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "paths/paths.h"
#include "support/support.h"

namespace {

using namespace quobix;

std::string readlink_self() {
  char target[8192];
  ssize_t length = readlink("/proc/self/exe", target, sizeof target);
  return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

using quobix::test::aborts_silently;

TEST(OwnPath, IsTheTargetOfProcSelfExe) {
  const std::string expected = readlink_self();
  ASSERT_FALSE(expected.empty());
  char* first = get_own_executable_path();
  EXPECT_EQ(std::string(first), expected);
  EXPECT_EQ(get_own_executable_path(), first);
}

// A filled buffer is returned as it stands; only read_own_executable_path
// goes back to /proc/self/exe. Run in a child, which may scribble on it.
TEST(OwnPath, FilledBufferIsNotReadAgain) {
  const std::string expected = readlink_self();
  quobix::test::Outcome outcome = quobix::test::run_in_child([] {
    strcpy(get_own_executable_path(), "/elsewhere");
    printf("%s\n", get_own_executable_path());
    read_own_executable_path();
    printf("%s\n", get_own_executable_path());
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "/elsewhere\n" + expected + "\n");
}

TEST(OwnPath, CopiesAreCachedInTheirOwnBuffers) {
  const std::string own = readlink_self();
  const char* unresolved = get_own_executable_path_copy(false);
  const char* resolved = get_own_executable_path_copy(true);
  EXPECT_EQ(std::string(unresolved), own);
  EXPECT_EQ(std::string(resolved), real_path(own));
  EXPECT_NE(unresolved, get_own_executable_path());
  EXPECT_NE(unresolved, resolved);
  EXPECT_EQ(get_own_executable_path_copy(false), unresolved);
  EXPECT_EQ(get_own_executable_path_copy(true), resolved);
}

// The resolved copy is formed from the own path buffer on first use. A child
// empties that cache (a NUL first byte means "not filled") and points the own
// path at a file of its choosing.
TEST(OwnPath, ResolvedCopyFollowsLinksAndAbortsWhenFileIsGone) {
  quobix::test::TempDir directory;
  quobix::test::write_file(directory / "real", "x");
  ASSERT_EQ(symlink("real", (directory / "link").c_str()), 0);
  const std::string through_link = directory.path() + "/./link";
  quobix::test::Outcome outcome = quobix::test::run_in_child([&] {
    const_cast<char*>(get_own_executable_path_copy(true))[0] = '\0';
    strcpy(get_own_executable_path(), through_link.c_str());
    const char* first = get_own_executable_path_copy(true);
    // Filled once: a later change of the own path does not reach it.
    strcpy(get_own_executable_path(), "/elsewhere");
    printf("%s\n%d\n", first, get_own_executable_path_copy(true) == first ? 1 : 0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, real_path(directory / "real") + "\n1\n");

  const std::string gone = directory / "gone";
  EXPECT_TRUE(aborts_silently([&] {
    const_cast<char*>(get_own_executable_path_copy(true))[0] = '\0';
    strcpy(get_own_executable_path(), gone.c_str());
    get_own_executable_path_copy(true);
  }));
}

TEST(OwnPath, ResolvePath) {
  quobix::test::TempDir directory;
  ASSERT_EQ(mkdir((directory / "real").c_str(), 0755), 0);
  quobix::test::write_file(directory / "real/file", "x");
  ASSERT_EQ(symlink("real", (directory / "link").c_str()), 0);
  const std::string source = directory.path() + "/link/./file";
  char destination[PATH_COPY_SIZE];

  resolve_path(destination, source.c_str(), true);
  EXPECT_EQ(std::string(destination), real_path(directory.path()) + "/real/file");

  resolve_path(destination, source.c_str(), false);
  EXPECT_EQ(std::string(destination), source);

  resolve_path(destination, destination, false);  // same buffer: untouched
  EXPECT_EQ(std::string(destination), source);

  // Unresolved, up to 4096 characters pass; realpath failure aborts.
  const std::string longest(PATH_COPY_SIZE - 1, 'p');
  resolve_path(destination, longest.c_str(), false);
  EXPECT_EQ(std::string(destination), longest);
  EXPECT_TRUE(aborts_silently([&] {
    std::string too_long(PATH_COPY_SIZE, 'p');
    std::vector<char> big(PATH_COPY_SIZE + 1);
    resolve_path(big.data(), too_long.c_str(), false);
  }));
  EXPECT_TRUE(aborts_silently([&] {
    char out[PATH_COPY_SIZE];
    resolve_path(out, (directory / "missing").c_str(), true);
  }));
}

TEST(OwnPath, PathDirectory) {
  // Only results that POSIX fixes for dirname(), so any C library agrees.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/opt/app/tool", "/opt/app"},
      {"/opt/app/", "/opt"},  // a trailing slash is not a component
      {"a/b", "a"},           // relative
      {"tool", "."},          // no slash at all
      {"/tool", "/"},
      {"/", "/"},
      {"", "."},
      {"/" + std::string(4093, 'd') + "/f", "/" + std::string(4093, 'd')},  // exactly 4096 characters
  };
  for (const auto& [path, expected] : rows) {
    SCOPED_TRACE(path.substr(0, 40));
    EXPECT_EQ(std::string(get_path_directory(path.c_str())), expected);
  }
  // A result lying in the directory buffer can be fed back.
  const char* first = get_path_directory("/a/b/c");
  EXPECT_EQ(std::string(get_path_directory(first)), "/a");

  EXPECT_TRUE(aborts_silently([] {
    std::string too_long = "/" + std::string(4094, 'd') + "/f";  // 4097 characters
    get_path_directory(too_long.c_str());
  }));
}

}  // namespace
