// Launch options seen from the main program: what argument 0 is, the fixed
// arguments and environment with {APP_DIR}, a multi-call program started
// through a link, and the second line when the unpacked tree cannot run.

#include <ostream>

#include "launch.h"

namespace quobix::e2e {
namespace {

struct Argv0Case {
  const char* name;
  std::vector<std::string> pack_options;
  enum Expect { OWN_PATH, PROGRAM_PATH, AS_INVOKED } expect;
};
void PrintTo(const Argv0Case& c, std::ostream* os) { *os << c.name; }

class Argv0Rule : public testing::TestWithParam<Argv0Case> {};

TEST_P(Argv0Rule, ProgramSeesTheChosenArgumentZero) {
  Sandbox box;
  pack_probe(box, GetParam().pack_options, {}, "bin/probe");
  Outcome outcome = test::run_process({box.app, "user"}, box.options(), std::string("typed-name"));

  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  const std::string expected[] = {real_path(box.app), report.exe, "typed-name"};
  EXPECT_EQ(report.args, (std::vector<std::string>{expected[GetParam().expect], "user"}));
  EXPECT_EQ(directory_of(directory_of(directory_of(report.exe))), real_path(box.tmp)) << report.exe;
  EXPECT_EQ(report.var("QUOBIX_ORIGINAL_ARGV0"), "typed-name");
  EXPECT_TRUE(box.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Rules, Argv0Rule,
                         testing::Values(Argv0Case{"Default", {}, Argv0Case::OWN_PATH},
                                         Argv0Case{"Packed", {"--argv0", "packed"}, Argv0Case::OWN_PATH},
                                         Argv0Case{"Program", {"--argv0=program"}, Argv0Case::PROGRAM_PATH},
                                         Argv0Case{"Invoked", {"--argv0", "invoked"}, Argv0Case::AS_INVOKED}),
                         [](const testing::TestParamInfo<Argv0Case>& info) { return info.param.name; });

// Fixed arguments come after argument 0 and before the user's, in order;
// {APP_DIR} (every occurrence, nothing else) becomes the unpacked tree.
TEST(FixedArgumentsAndEnvironment, ComeBeforeTheUsersWithAppDirSubstituted) {
  Sandbox box;
  pack_probe(box, {"--arg", "{APP_DIR}/app/main.py", "--arg", "", "--arg", "{APP_DIR}{APP_DIR}", "--arg",
                   "{app_dir} {APP_DIR {TEMP}", "--env", "PYTHONHOME={APP_DIR}", "--env", "EQUALS=a=b",
                   "--env", "EMPTY=", "--env", "REPLACED=new"});
  Outcome outcome = box.run({"-u", ""}, box.options({{"PROBE_ENV", "PYTHONHOME,EQUALS,EMPTY,REPLACED"},
                                                     {"REPLACED", "inherited"}}));

  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  const std::string app_dir = directory_of(report.exe);
  EXPECT_EQ(report.args, (std::vector<std::string>{real_path(box.app), app_dir + "/app/main.py", "",
                                                   app_dir + app_dir, "{app_dir} {APP_DIR {TEMP}", "-u", ""}));
  EXPECT_EQ(report.var("PYTHONHOME"), app_dir);
  EXPECT_EQ(report.var("EQUALS"), "a=b");
  EXPECT_EQ(report.var("EMPTY"), "");
  EXPECT_EQ(report.var("REPLACED"), "new");
  EXPECT_TRUE(box.leftovers().empty());
}

// A multi-call program picks its applet by the name it was started as: with
// "invoked" a link named after the applet reaches it as argument 0.
TEST(MultiCallProgram, LinkNamedAfterAnAppletIsArgumentZero) {
  Sandbox box;
  pack_probe(box, {"--argv0", "invoked"});
  const std::string link = box.dir / "sh";
  ASSERT_EQ(symlink("app", link.c_str()), 0);
  ProcessOptions options = box.options();
  options.cwd = box.dir.path();
  Outcome outcome = test::run_process({link, "-c", "true"}, options, std::string("sh"));

  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  Report report = parse_report(outcome.out);
  EXPECT_EQ(report.args, (std::vector<std::string>{"sh", "-c", "true"}));
}

// A temporary directory on a noexec mount: the exec failure keeps its line,
// stream and status, and a second line says why and what to change.
TEST(Noexec, TemporaryDirectoryOnNoexecMountGetsASecondLine) {
  Sandbox box;
  pack_probe(box, {});
  const std::string mount_point = box.dir / "noexec";
  Tmpfs tmpfs(mount_point, "size=4m,mode=0755", MS_NOEXEC);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.why_not();
  Outcome outcome = box.run({}, box.options({{"TMPDIR", mount_point}, {"QUOBIX_ONEFILE_START", "7_7"}}));

  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  // The launcher's pid names the directory; the probe never ran to say it.
  size_t quote = outcome.err.find("\nError, '");
  ASSERT_NE(quote, std::string::npos) << outcome.err;
  quote += 9;
  const std::string directory = outcome.err.substr(quote, outcome.err.find('\'', quote) - quote);
  EXPECT_EQ(directory_of(directory), mount_point);
  EXPECT_EQ(outcome.err, exec_failure_message(EACCES) + "Error, '" + directory +
                             "' is on a file system mounted noexec; set TMPDIR to a directory where programs "
                             "may run.\n");
}

}  // namespace
}  // namespace quobix::e2e
