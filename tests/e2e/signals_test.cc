// Termination signals, sent for real: to the launcher alone, to its whole
// process group as a terminal does, and in the middle of an extraction.
// Neither a child nor the target directory may outlive the run.
#include <signal.h>

#include <chrono>
#include <ostream>

#include "e2e.h"

namespace quobix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The child ignores the signal and would sleep for ten minutes: it is killed
// once the grace period of 5 seconds of polling is over.
TEST(Signals, ChildOutlivingTheGracePeriodIsKilled) {
  Sandbox box;
  box.pack(probe_record() + packer::file_record("data/file", 0, "data") + packer::end_record());
  BackgroundProcess launcher(
      {box.app}, box.options({{"PROBE_IGNORE", "TERM"}, {"PROBE_SLEEP", "600"}, {"PROBE_READY", box.ready}}));
  ASSERT_TRUE(box.wait_ready());
  Clock::time_point sent = Clock::now();
  kill(launcher.pid(), SIGTERM);
  Outcome outcome = launcher.wait();
  double waited = seconds_since(sent);

  EXPECT_EQ(outcome.exit_code, 128 + SIGKILL);
  EXPECT_EQ(outcome.err, "");
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  EXPECT_FALSE(process_exists(report.pid));
  // Not before the grace period is used up (25 sleeps of 200 ms).
  EXPECT_GE(waited, 4.9);
  EXPECT_TRUE(box.leftovers().empty());
}

struct GraceCase {
  const char* name;
  int signal;       // sent to the launcher alone
  int child_exit;   // the child ends by itself with this within the grace period
};
void PrintTo(const GraceCase& c, std::ostream* os) { *os << c.name; }

class EndsWithinGrace : public testing::TestWithParam<GraceCase> {};

// A child that ends by itself during the grace period: its own status comes
// back, whatever it is (1 as well: the shutdown collected the child and must
// not turn its failure into success).
TEST_P(EndsWithinGrace, ChildStatusComesBack) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  BackgroundProcess launcher(
      {box.app}, box.options({{"PROBE_IGNORE", "TERM,INT,QUIT"},
                              {"PROBE_SLEEP", "1"},
                              {"PROBE_EXIT", std::to_string(GetParam().child_exit)},
                              {"PROBE_READY", box.ready}}));
  ASSERT_TRUE(box.wait_ready());
  kill(launcher.pid(), GetParam().signal);
  Outcome outcome = launcher.wait();

  EXPECT_EQ(outcome.exit_code, GetParam().child_exit);
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(parse_report(outcome.out).valid) << outcome.out;
  EXPECT_TRUE(box.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, EndsWithinGrace,
                         testing::Values(GraceCase{"TermExit7", SIGTERM, 7}, GraceCase{"TermExit1", SIGTERM, 1},
                                         GraceCase{"IntExit0", SIGINT, 0}, GraceCase{"QuitExit3", SIGQUIT, 3}),
                         [](const testing::TestParamInfo<GraceCase>& info) { return info.param.name; });

struct GroupCase {
  const char* name;
  int signal;  // sent to the whole process group
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class GroupSignal : public testing::TestWithParam<GroupCase> {};

// A terminal signals its foreground group: the launcher and the child both
// get it; the child dies of it (default action), and the launcher passes that
// on as 128 + the signal after removing the tree.
TEST_P(GroupSignal, ChildDiesAndLauncherReportsTheSignal) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  ProcessOptions options = box.options({{"PROBE_SLEEP", "600"}, {"PROBE_READY", box.ready}});
  options.own_process_group = true;
  BackgroundProcess launcher({box.app}, options);
  ASSERT_TRUE(box.wait_ready());
  kill(-launcher.pid(), GetParam().signal);
  Outcome outcome = launcher.wait();

  EXPECT_EQ(outcome.exit_code, 128 + GetParam().signal);
  EXPECT_EQ(outcome.err, "");
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  // The child started with the termination signals neither blocked nor ignored.
  for (int signal : {SIGINT, SIGQUIT, SIGTERM}) {
    EXPECT_FALSE(report.blocks(signal)) << report.blocked;
    EXPECT_FALSE(report.ignores(signal)) << report.ignored;
  }
  EXPECT_FALSE(process_exists(report.pid));
  EXPECT_TRUE(box.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, GroupSignal,
                         testing::Values(GroupCase{"Int", SIGINT}, GroupCase{"Term", SIGTERM}),
                         [](const testing::TestParamInfo<GroupCase>& info) { return info.param.name; });

// A termination signal while entries are still being unpacked: the tree is
// removed before the next entry, which then cannot be written (or, when the
// signal came with the last entry, the main program is gone and its exec
// fails). Either way the launcher ends with status 2 and leaves nothing.
TEST(Signals, TerminationDuringExtractionRemovesTheTree) {
  Sandbox box;
  const size_t kFiles = 128;
  const std::string zeros(4 << 20, '\0');
  std::string stream = probe_record();
  stream.reserve(kFiles * (zeros.size() + 32) + stream.size());
  for (size_t i = 0; i < kFiles; ++i) stream += packer::file_record("file" + std::to_string(i), 0, zeros);
  stream += packer::end_record();
  box.write_image(launcher_bytes() + packer::attach(frame_of(stream, 1)));
  stream.clear();
  stream.shrink_to_fit();

  CreationWatch watch(box.tmp);
  BackgroundProcess launcher({box.app}, box.options({{"QUOBIX_ONEFILE_START", "fixed"}}));
  const std::string target = box.target(launcher.pid(), "fixed");
  ASSERT_TRUE(wait_until([&] { return test::path_exists(target); }));
  kill(launcher.pid(), SIGTERM);
  Outcome outcome = launcher.wait();

  // Once the shutdown has removed the tree nothing more is unpacked: the
  // target directory is made once and never again.
  EXPECT_EQ(watch.creations("onefile_" + std::to_string(launcher.pid()) + "_fixed"), 1);
  EXPECT_EQ(outcome.exit_code, 2) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "");
  const std::string prefix = "Error, failed to open '" + target + "/file";
  const std::string suffix = "' for writing.\n";
  bool write_failure = outcome.err.size() > prefix.size() + suffix.size() &&
                       outcome.err.compare(0, prefix.size(), prefix) == 0 &&
                       outcome.err.compare(outcome.err.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                       outcome.err.substr(prefix.size(), outcome.err.size() - prefix.size() - suffix.size())
                               .find_first_not_of("0123456789") == std::string::npos;
  EXPECT_TRUE(write_failure || outcome.err == exec_failure_message(ENOENT)) << outcome.err;
  EXPECT_TRUE(box.leftovers().empty());
}

}  // namespace
}  // namespace quobix::e2e
