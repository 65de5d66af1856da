#include <gtest/gtest.h>
#include <libgen.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "paths/paths.h"
#include "support/support.h"

namespace {

using quobix::expand_path_template;
using Environment = std::map<std::string, std::optional<std::string>>;

// Sets (value) or unsets (nullopt) variables for one scope, then puts back
// what was there before.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const Environment& settings) {
    for (const auto& [name, value] : settings) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      apply(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

 private:
  Environment saved_;
};

// Every variable the expansion reads, in a known state; a row overrides some.
Environment environment_with(const Environment& overrides) {
  Environment settings = {
      {"TMPDIR", std::nullopt},
      {"HOME", "/home/u"},
      {"XDG_CACHE_HOME", std::nullopt},
      {"QUOBIX_ONEFILE_PARENT", "812"},
      {"QUOBIX_ONEFILE_START", "1700000000_5123"},
  };
  for (const auto& [name, value] : overrides) settings[name] = value;
  return settings;
}

struct Expansion {
  std::string output;
  bool result;
  bool beyond_capacity_untouched;
};

// Expands into a buffer with guard bytes behind `capacity`, so a write past
// the stated capacity shows up.
Expansion expand(const std::string& path_template, size_t capacity) {
  constexpr size_t GUARD = 64;
  std::vector<char> buffer(capacity + GUARD, '#');
  bool result = expand_path_template(buffer.data(), path_template.c_str(), capacity);
  bool untouched = std::all_of(buffer.begin() + capacity, buffer.end(), [](char c) { return c == '#'; });
  // The output must be terminated inside the capacity whatever the outcome.
  size_t length = strnlen(buffer.data(), capacity);
  if (length == capacity) return {"<unterminated>", result, untouched};
  return {std::string(buffer.data(), length), result, untouched};
}

using quobix::test::aborts_silently;

// Applies settings inside a child (the parent's TMPDIR stays usable for the
// capture files) and expands.
void expand_in_child(const Environment& settings, const std::string& path_template, size_t capacity) {
  for (const auto& [name, value] : environment_with(settings)) ScopedEnvironment::apply(name, value);
  std::vector<char> buffer(capacity);
  expand_path_template(buffer.data(), path_template.c_str(), capacity);
}

std::string own_executable_path() {
  char target[8192];
  ssize_t length = readlink("/proc/self/exe", target, sizeof target);
  return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

constexpr char LAUNCHER_TEMPLATE[] = "{TEMP}/onefile_{PID}_{TIME}";

struct TemplateCase {
  std::string path_template;
  Environment environment;  // overrides of environment_with
  size_t capacity;
  std::string expected_output;
  bool expected_result;
};

TEST(TemplateExpansion, Table) {
  const std::string long_tmpdir = "/" + std::string(4094, 't');  // 4095 characters
  const std::string long_name(1024, 'A');
  const std::vector<TemplateCase> cases = {
      // Grammar.
      {"", {}, 4096, "", true},                                  // empty template
      {"{}", {}, 4096, "", false},                               // empty name
      {"{NOSUCH}", {}, 4096, "", false},                         // unknown name
      {"ab{NOSUCH}cd", {}, 4096, "ab", false},                   // text before the failure stays
      {"{TEMP/x}", {}, 4096, "", false},                         // "/" belongs to the name
      {"{ TEMP}", {}, 4096, "", false},                          // so does a blank
      {"{temp}", {}, 4096, "/tmp", true},                        // names ignore case
      {"{Temp}", {}, 4096, "/tmp", true},
      {"{pId}-{tImE}", {}, 4096, "812-1700000000_5123", true},
      {"{AB{TEMP}", {}, 4096, "/tmp", true},                     // a second "{" drops the open name
      {"abc{TEMP", {}, 4096, "abc", true},                       // a name open at the end is dropped
      {"a}b}", {}, 4096, "a}b}", true},                          // "}" with no name open is literal
      {"{" + long_name + "}", {}, 4096, "", false},              // name over 1023 characters
      {"x{" + long_name, {}, 4096, "x", true},                   // ... dropped when left open
      {"{" + long_name + "{TEMP}", {}, 4096, "/tmp", true},      // ... or when a new name opens

      // The launcher's template.
      {LAUNCHER_TEMPLATE, {}, 4096, "/tmp/onefile_812_1700000000_5123", true},
      {LAUNCHER_TEMPLATE, {{"TMPDIR", "/var/tmp/"}}, 4096, "/var/tmp/onefile_812_1700000000_5123", true},
      {LAUNCHER_TEMPLATE, {{"TMPDIR", "/"}}, 4096, "/onefile_812_1700000000_5123", true},
      {LAUNCHER_TEMPLATE, {{"TMPDIR", ""}}, 4096, "/onefile_812_1700000000_5123", true},
      {LAUNCHER_TEMPLATE, {{"TMPDIR", "tmp"}}, 4096, "tmp/onefile_812_1700000000_5123", true},  // relative kept
      {LAUNCHER_TEMPLATE, {{"QUOBIX_ONEFILE_START", ""}}, 4096, "/tmp/onefile_812_", true},
      {LAUNCHER_TEMPLATE, {{"QUOBIX_ONEFILE_PARENT", "007"}}, 4096, "/tmp/onefile_007_1700000000_5123", true},

      // Trailing slashes: removed after TEMP, HOME and CACHE_DIR, from the whole output.
      {"{TEMP}", {{"TMPDIR", "/var/tmp//"}}, 4096, "/var/tmp", true},
      {"a/{TEMP}", {{"TMPDIR", ""}}, 4096, "a", true},          // empty value eats the literal's slash
      {"///{TEMP}", {{"TMPDIR", "/"}}, 4096, "", true},          // only slashes: empty, not before start
      {"{HOME}", {{"HOME", "/home/u///"}}, 4096, "/home/u", true},
      {"{HOME}", {{"HOME", ""}}, 4096, "", true},
      {"{TIME}", {{"QUOBIX_ONEFILE_START", "t/"}}, 4096, "t/", true},  // TIME keeps its slash
      {"{PID}/", {}, 4096, "812/", true},

      // CACHE_DIR.
      {"{CACHE_DIR}", {{"XDG_CACHE_HOME", "/c/"}}, 4096, "/c", true},
      {"{CACHE_DIR}", {{"XDG_CACHE_HOME", "rel/c"}}, 4096, "/home/u/.cache", true},  // relative ignored
      {"{CACHE_DIR}", {{"XDG_CACHE_HOME", ""}, {"HOME", "/h/"}}, 4096, "/h/.cache", true},
      {"{CACHE_DIR}", {{"HOME", ""}}, 4096, "/.cache", true},
      {"abc/{CACHE_DIR}", {{"HOME", "/"}}, 4096, "abc/.cache", true},  // nested removal reaches "abc/"
      {"{cache_dir}/x", {{"XDG_CACHE_HOME", "/"}}, 4096, "/x", true},
      {"{CACHE_DIR}", {{"HOME", "/h"}}, 8, "/h/.cac", false},          // nested literal runs out of room

      // Capacity: at most capacity - 1 characters.
      {"abc", {}, 4, "abc", true},
      {"abc", {}, 3, "ab", false},
      {"a", {}, 1, "", false},
      {"", {}, 1, "", true},
      {"}", {}, 1, "", false},                                     // a stray "}" obeys the same rule
      {"{TEMP}", {}, 5, "/tmp", true},                             // a value fits with one byte to spare
      {"{TEMP}/x", {}, 6, "/tmp/", false},
      {"{TEMP}", {{"TMPDIR", long_tmpdir}}, 4096, long_tmpdir, true},
      {LAUNCHER_TEMPLATE, {{"TMPDIR", long_tmpdir}}, 4096, long_tmpdir, false},  // no room for "/"
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const TemplateCase& row = cases[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + row.path_template.substr(0, 40));
    ScopedEnvironment environment(environment_with(row.environment));
    Expansion expansion = expand(row.path_template, row.capacity);
    EXPECT_EQ(expansion.output, row.expected_output);
    EXPECT_EQ(expansion.result, row.expected_result);
    EXPECT_TRUE(expansion.beyond_capacity_untouched);
  }
}

TEST(TemplateExpansion, PidWithoutParentVariableIsOwnProcessId) {
  ScopedEnvironment environment(environment_with({{"QUOBIX_ONEFILE_PARENT", std::nullopt}}));
  Expansion expansion = expand("{PID}", 4096);
  EXPECT_TRUE(expansion.result);
  EXPECT_EQ(expansion.output, std::to_string(getpid()));
}

TEST(TemplateExpansion, TimeIsFormedOnceAndStored) {
  ScopedEnvironment environment(environment_with({{"QUOBIX_ONEFILE_START", std::nullopt}}));
  Expansion expansion = expand("{TIME}-{TIME}", 4096);
  ASSERT_TRUE(expansion.result);
  size_t dash = expansion.output.find('-');
  ASSERT_NE(dash, std::string::npos);
  std::string first = expansion.output.substr(0, dash);
  EXPECT_EQ(expansion.output.substr(dash + 1), first);
  // Seconds "_" microseconds, decimal, no leading zeros, microseconds below one million.
  EXPECT_TRUE(std::regex_match(first, std::regex("[1-9][0-9]*_(0|[1-9][0-9]{0,5})"))) << first;
  const char* stored = getenv("QUOBIX_ONEFILE_START");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(std::string(stored), first);
}

TEST(TemplateExpansion, TimeFromEnvironmentIsLeftAlone) {
  ScopedEnvironment environment(environment_with({{"QUOBIX_ONEFILE_START", "any text"}}));
  Expansion expansion = expand("{TIME}", 4096);
  EXPECT_TRUE(expansion.result);
  EXPECT_EQ(expansion.output, "any text");
  EXPECT_STREQ(getenv("QUOBIX_ONEFILE_START"), "any text");
}

TEST(TemplateExpansion, HomeUnsetFallsBackToUserDatabase) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  std::string home = entry->pw_dir;
  while (!home.empty() && home.back() == '/') home.pop_back();
  ScopedEnvironment environment(environment_with({{"HOME", std::nullopt}}));
  Expansion expansion = expand("{HOME}|{CACHE_DIR}", 4096);
  EXPECT_TRUE(expansion.result);
  EXPECT_EQ(expansion.output, home + "|" + home + "/.cache");
}

TEST(TemplateExpansion, HomeUnsetWithoutUserDatabaseEntryFails) {
  // A uid with no passwd entry; the expansion runs in a child that drops to it.
  constexpr uid_t NO_ENTRY_ID = 54321;
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to an unknown uid";
  if (getpwuid(NO_ENTRY_ID) != nullptr) GTEST_SKIP() << "uid " << NO_ENTRY_ID << " has an entry here";
  quobix::test::Outcome outcome = quobix::test::run_in_child([&] {
    if (setgid(NO_ENTRY_ID) != 0 || setuid(NO_ENTRY_ID) != 0) _exit(3);
    const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
        {std::nullopt, "x{HOME}"},       // no HOME, no entry
        {std::nullopt, "x{CACHE_DIR}"},  // the nested HOME fails
        {"rel", "x{CACHE_DIR}"},         // a relative cache home does not help
        {"/c", "x{CACHE_DIR}"},          // an absolute one does
    };
    unsetenv("HOME");
    for (const auto& [cache_home, path_template] : rows) {
      ScopedEnvironment::apply("XDG_CACHE_HOME", cache_home);
      char output[64];
      bool result = expand_path_template(output, path_template.c_str(), sizeof output);
      printf("%d %s\n", result ? 1 : 0, output);
    }
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "0 x\n0 x\n0 x\n1 x/c\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(TemplateExpansion, ProgramIsOwnExecutablePath) {
  const std::string own = own_executable_path();
  ASSERT_FALSE(own.empty());
  ASSERT_TRUE(own.size() < 4 || strcasecmp(own.c_str() + own.size() - 4, ".bin") != 0);
  std::string copy = own;
  const std::string directory = dirname(copy.data());
  ScopedEnvironment environment(environment_with({}));
  Expansion expansion = expand("{PROGRAM}|{program_base}|{Program_Dir}|", 4096);
  EXPECT_TRUE(expansion.result);
  EXPECT_EQ(expansion.output, own + "|" + own + "|" + directory + "|");
  // The path must fit with its NUL like any value.
  EXPECT_EQ(expand("{PROGRAM}", own.size() + 1).output, own);
  EXPECT_TRUE(aborts_silently([&] {
    std::vector<char> buffer(own.size());
    expand_path_template(buffer.data(), "{PROGRAM}", own.size());
  }));
}

// PROGRAM_BASE and PROGRAM_DIR for chosen program paths. The expansion reads
// the cached unresolved copy, so a child overwrites that static cache (it is
// writable storage behind a const pointer) and expands against it.
TEST(TemplateExpansion, ProgramBaseAndDirectory) {
  struct Row {
    const char* program;
    const char* base;       // "[{PROGRAM_BASE}]"
    const char* directory;  // "[{PROGRAM_DIR}]"
  };
  const std::vector<Row> rows = {
      {"/opt/app/tool.bin", "[/opt/app/tool]", "[/opt/app]"},
      {"/opt/app/tool.BIN", "[/opt/app/tool]", "[/opt/app]"},  // suffix ignores case
      {"/opt/app/tool", "[/opt/app/tool]", "[/opt/app]"},
      {"/opt/app/tool.bin/", "[/opt/app/tool.bin/]", "[/opt/app]"},  // trailing "/" kept, no suffix
      {"tool.bin", "[tool]", "[.]"},                                // no slash: "."
      {".bin", "[]", "[.]"},                                        // exactly the suffix
      {"bin", "[bin]", "[.]"},                                      // shorter than the suffix
      {"/tool", "[/tool]", "[/]"},                                  // in the root
      {"/", "[/]", "[/]"},
  };
  quobix::test::Outcome outcome = quobix::test::run_in_child([&] {
    char* cache = const_cast<char*>(quobix::get_own_executable_path_copy(false));
    for (const Row& row : rows) {
      strcpy(cache, row.program);
      char output[64];
      bool base = expand_path_template(output, "[{PROGRAM_BASE}]", sizeof output);
      printf("%d %s ", base ? 1 : 0, output);
      bool directory = expand_path_template(output, "[{PROGRAM_DIR}]", sizeof output);
      printf("%d %s\n", directory ? 1 : 0, output);
    }
  });
  std::string expected;
  for (const Row& row : rows) expected += std::string("1 ") + row.base + " 1 " + row.directory + "\n";
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, expected);
}

TEST(TemplateExpansion, ValueThatDoesNotFitAborts) {
  // TMPDIR of 4096 characters cannot fit 4096 bytes with its NUL.
  const std::string too_long = "/" + std::string(4095, 't');
  EXPECT_TRUE(aborts_silently([&] { expand_in_child({{"TMPDIR", too_long}}, LAUNCHER_TEMPLATE, 4096); }));
  EXPECT_TRUE(aborts_silently([&] { expand_in_child({}, "{TEMP}", 4); }));  // "/tmp" needs 5
  EXPECT_TRUE(aborts_silently([&] { expand_in_child({{"HOME", "/h"}}, "{CACHE_DIR}", 2); }));
}

TEST(TemplateExpansion, ParentVariableMustBeDigits) {
  for (const char* value : {"", "12a", "-1", " 1"}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(aborts_silently([&] { expand_in_child({{"QUOBIX_ONEFILE_PARENT", value}}, "{PID}", 4096); }));
  }
}

}  // namespace
