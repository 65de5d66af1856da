// A whole run seen from outside: what the main program is given (arguments,
// the launcher's environment variables), the exit status that comes back, and
// that the target directory is gone once the run is over.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <ostream>

#include "e2e.h"

namespace quobix::e2e {
namespace {

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The arguments after argument 0: empty ones, blanks, bytes the shell would
// eat, and an empty last one.
const std::vector<std::string> kUserArguments = {
    "", "a b", " ", "--flag=x", "tab\there", "new\nline", "quote\"'`$HOME", "\xc3\xbc", "-", "",
};

struct StartCase {
  const char* name;
  const char* path;  // what execv is given, relative to the sandbox
  const char* arg0;  // the launcher's argument 0
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class RelativeStart : public testing::TestWithParam<StartCase> {};

// Started by a relative name from the directory that holds it.
TEST_P(RelativeStart, ChildSeesAbsoluteOwnPathAndUntouchedArguments) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  ProcessOptions options = box.options();
  options.cwd = box.dir.path();
  std::vector<std::string> argv{GetParam().path};
  argv.insert(argv.end(), kUserArguments.begin(), kUserArguments.end());

  Outcome outcome = test::run_process(argv, options, std::string(GetParam().arg0));

  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.err, "");
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  const std::string own_path = real_path(box.app);
  std::vector<std::string> expected{own_path};
  expected.insert(expected.end(), kUserArguments.begin(), kUserArguments.end());
  EXPECT_EQ(report.args, expected);
  EXPECT_EQ(report.var("QUOBIX_ORIGINAL_ARGV0"), GetParam().arg0);
  EXPECT_EQ(report.var("QUOBIX_ONEFILE_DIRECTORY"), directory_of(own_path));
  EXPECT_EQ(report.var("QUOBIX_ONEFILE_PARENT"), std::to_string(report.ppid));
  EXPECT_TRUE(box.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, RelativeStart,
                         testing::Values(StartCase{"DotSlash", "./app", "./app"},  // as a shell starts ./app
                                         StartCase{"BareName", "./app", "app"},    // as found on PATH
                                         StartCase{"Detour", "app", "../x/../app"}),
                         [](const testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// The variables of an outer launcher are inherited: PARENT is replaced by this
// launcher's pid, START is kept and names the target directory.
TEST(Environment, InheritedParentIsReplacedAndInheritedStartNamesTheDirectory) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  Outcome outcome = box.run({}, box.options({{"QUOBIX_ONEFILE_PARENT", "1"},
                                             {"QUOBIX_ONEFILE_START", "outer_start"},
                                             {"QUOBIX_ONEFILE_DIRECTORY", "/outer"},
                                             {"QUOBIX_ORIGINAL_ARGV0", "outer"}}));

  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  EXPECT_EQ(report.var("QUOBIX_ONEFILE_PARENT"), std::to_string(report.ppid));
  EXPECT_NE(report.ppid, 1);
  EXPECT_EQ(report.var("QUOBIX_ONEFILE_START"), "outer_start");
  EXPECT_EQ(report.exe, real_path(box.tmp) + "/onefile_" + std::to_string(report.ppid) + "_outer_start/probe");
  EXPECT_EQ(report.var("QUOBIX_ONEFILE_DIRECTORY"), directory_of(real_path(box.app)));
  EXPECT_EQ(report.var("QUOBIX_ORIGINAL_ARGV0"), box.app);
  EXPECT_TRUE(box.leftovers().empty());
}

// Without an inherited START the launcher forms one (seconds_microseconds),
// hands it on, and the directory is named after it.
TEST(Environment, StartIsFormedAndNamesTheDirectory) {
  Sandbox box;
  box.pack(probe_record("main") + packer::end_record());
  Outcome outcome = box.run({}, box.options());

  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  std::string start = report.var("QUOBIX_ONEFILE_START").value_or("(unset)");
  size_t underscore = start.find('_');
  ASSERT_NE(underscore, std::string::npos) << start;
  EXPECT_TRUE(all_digits(start.substr(0, underscore))) << start;
  EXPECT_TRUE(all_digits(start.substr(underscore + 1))) << start;
  EXPECT_EQ(report.exe, real_path(box.tmp) + "/onefile_" + std::to_string(report.ppid) + "_" + start + "/main");
  EXPECT_EQ(report.var("QUOBIX_ONEFILE_PARENT"), std::to_string(report.ppid));
  EXPECT_TRUE(box.leftovers().empty());
}

class ExitStatus : public testing::TestWithParam<int> {};

// The main program's exit status comes back unchanged, and the tree is gone.
TEST_P(ExitStatus, PassesThrough) {
  Sandbox box;
  box.pack(probe_record() + packer::file_record("data", 0, "x") + packer::end_record());
  Outcome outcome = box.run({}, box.options({{"PROBE_EXIT", std::to_string(GetParam())}}));

  EXPECT_EQ(outcome.exit_code, GetParam());
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(parse_report(outcome.out).valid) << outcome.out;
  EXPECT_TRUE(box.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, ExitStatus, testing::Values(0, 3, 255));

// The launcher waits for its child only: a grandchild that outlives it is
// neither waited for nor signalled, and the tree is removed all the same.
TEST(Supervision, GrandchildIsNotWaitedFor) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  Outcome outcome = box.run({}, box.options({{"PROBE_FORK_GRANDCHILD", "1"},
                                             {"PROBE_GRANDCHILD_SLEEP", "300"},
                                             {"PROBE_EXIT", "4"}}));
  Report report = parse_report(outcome.out);
  EXPECT_EQ(outcome.exit_code, 4) << outcome.out << outcome.err;
  ASSERT_GT(report.grandchild, 0) << outcome.out;
  EXPECT_TRUE(process_exists(report.grandchild));
  EXPECT_TRUE(box.leftovers().empty());
  kill(static_cast<pid_t>(report.grandchild), SIGKILL);
}

}  // namespace
}  // namespace quobix::e2e
