// Signals, sent for real: to the launcher alone as a supervisor or `kill`
// does, to its whole process group, through a real terminal, and in the
// middle of an extraction. The packed program must see what it would see
// unpacked, the caller must see the program's own end, and neither a child
// nor the target directory may outlive the run.
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <ostream>

#include "e2e.h"

namespace quobix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string caught_line(int signal) { return "caught=" + std::to_string(signal) + "\n"; }

// ---- Signals sent to the launcher alone reach the program ----------------------------

struct PassedOnCase {
  const char* name;
  int signal;
};
void PrintTo(const PassedOnCase& c, std::ostream* os) { *os << c.name; }

class PassedOn : public testing::TestWithParam<PassedOnCase> {};

// The program catches the signal and exits at once with its own status, as it
// would unpacked: no grace period, no SIGKILL, the tree gone.
TEST_P(PassedOn, ProgramHandlesItAndItsStatusComesBack) {
  const int signal = GetParam().signal;
  Sandbox box;
  box.pack(probe_record() + packer::file_record("data/file", 0, "data") + packer::end_record());
  BackgroundProcess launcher({box.app}, box.options({{"PROBE_CATCH", std::to_string(signal)},
                                                     {"PROBE_CATCH_EXIT", "0"},
                                                     {"PROBE_SLEEP", "600"},
                                                     {"PROBE_EXIT", "9"},
                                                     {"PROBE_READY", box.ready}}));
  ASSERT_TRUE(box.wait_ready());
  kill(launcher.pid(), signal);
  Outcome outcome = launcher.wait();

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err, "");
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  EXPECT_NE(outcome.out.find(caught_line(signal)), std::string::npos) << outcome.out;
  EXPECT_TRUE(box.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, PassedOn,
                         testing::Values(PassedOnCase{"Term", SIGTERM}, PassedOnCase{"Int", SIGINT},
                                         PassedOnCase{"Quit", SIGQUIT}, PassedOnCase{"Hup", SIGHUP},
                                         PassedOnCase{"Usr1", SIGUSR1}, PassedOnCase{"Usr2", SIGUSR2},
                                         PassedOnCase{"Winch", SIGWINCH}, PassedOnCase{"Cont", SIGCONT},
                                         PassedOnCase{"Alrm", SIGALRM}),
                         [](const testing::TestParamInfo<PassedOnCase>& info) { return info.param.name; });

// A signal that does not ask to end (USR1) is passed on and nothing more: the
// program goes on past the grace period and ends when it wants.
TEST(Signals, ProgramGoesOnAfterAPassedOnSignal) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  BackgroundProcess launcher({box.app}, box.options({{"PROBE_CATCH", "USR1"},
                                                     {"PROBE_SLEEP", "6"},
                                                     {"PROBE_EXIT", "4"},
                                                     {"PROBE_READY", box.ready}}));
  ASSERT_TRUE(box.wait_ready());
  kill(launcher.pid(), SIGUSR1);
  Outcome outcome = launcher.wait();

  EXPECT_EQ(outcome.exit_code, 4);
  EXPECT_EQ(outcome.err, "");
  EXPECT_NE(outcome.out.find(caught_line(SIGUSR1)), std::string::npos) << outcome.out;
  EXPECT_TRUE(box.leftovers().empty());
}

// ---- The grace period -----------------------------------------------------------------

// The child ignores SIGTERM and would sleep for ten minutes: it is killed once
// the grace period of 5 seconds is over, and the launcher ends by SIGKILL too.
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

  EXPECT_EQ(outcome.signal, SIGKILL);
  EXPECT_EQ(without_emulator_note(outcome.err), "");
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  EXPECT_FALSE(process_exists(report.pid));
  // Not before the grace period is used up.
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

// A child that ignores the signal and ends by itself during the grace period:
// its own status comes back, whatever it is (1 as well: a failure must not
// turn into success).
TEST_P(EndsWithinGrace, ChildStatusComesBack) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  BackgroundProcess launcher(
      {box.app}, box.options({{"PROBE_IGNORE", "TERM,INT,QUIT,HUP"},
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
                                         GraceCase{"IntExit0", SIGINT, 0}, GraceCase{"QuitExit3", SIGQUIT, 3},
                                         GraceCase{"HupExit5", SIGHUP, 5}),
                         [](const testing::TestParamInfo<GraceCase>& info) { return info.param.name; });

// ---- The launcher ends the way its program ended ---------------------------------------

struct GroupCase {
  const char* name;
  int signal;  // sent to the whole process group
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class GroupSignal : public testing::TestWithParam<GroupCase> {};

// A signal to the whole group: the child dies of it (default action), and the
// launcher, after removing the tree, dies of the same signal, so that a shell
// sees what it would see from the program unpacked.
TEST_P(GroupSignal, ChildDiesAndTheLauncherDiesOfTheSameSignal) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  ProcessOptions options = box.options({{"PROBE_SLEEP", "600"}, {"PROBE_READY", box.ready}});
  options.own_process_group = true;
  BackgroundProcess launcher({box.app}, options);
  ASSERT_TRUE(box.wait_ready());
  kill(-launcher.pid(), GetParam().signal);
  Outcome outcome = launcher.wait();

  EXPECT_EQ(outcome.signal, GetParam().signal);
  EXPECT_EQ(without_emulator_note(outcome.err), "");
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  // The child started with the caught signals neither blocked nor ignored.
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD}) {
    EXPECT_FALSE(report.blocks(signal)) << report.blocked;
    EXPECT_FALSE(report.ignores(signal)) << report.ignored;
  }
  EXPECT_FALSE(process_exists(report.pid));
  EXPECT_TRUE(box.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, GroupSignal,
                         testing::Values(GroupCase{"Int", SIGINT}, GroupCase{"Term", SIGTERM},
                                         GroupCase{"Hup", SIGHUP}),
                         [](const testing::TestParamInfo<GroupCase>& info) { return info.param.name; });

// A program that crashes: the launcher dies of the same signal and, with core
// files allowed, writes none of its own (the probe is told to write none, so
// any core file here would be the launcher's).
TEST(Signals, CrashOfTheProgramIsPassedOnWithoutACoreOfTheLauncher) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  const std::string cwd = box.dir / "cwd";
  mkdir(cwd.c_str(), 0755);
  ProcessOptions options = box.options({{"PROBE_KILL_SELF", "SEGV"}, {"PROBE_NO_CORE", "1"}});
  options.cwd = cwd;
  options.unlimited_core = true;
  Outcome outcome = box.run({}, options);

  EXPECT_EQ(outcome.signal, SIGSEGV);
  EXPECT_FALSE(outcome.core_dumped);
  EXPECT_EQ(without_emulator_note(outcome.err), "");
  EXPECT_TRUE(parse_report(outcome.out).valid) << outcome.out;
  EXPECT_EQ(test::directory_names(cwd), std::vector<std::string>{});
  EXPECT_TRUE(box.leftovers().empty());
}

// ---- Ctrl-C through a real terminal ---------------------------------------------------------

// A pseudo-terminal whose slave side is the launcher's controlling terminal;
// writing ^C to the master makes the kernel signal the foreground group.
class Terminal {
 public:
  Terminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
  }
  ~Terminal() {
    close(master_);
    close(slave_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  int slave() const { return slave_; }
  void press_ctrl_c() const { ASSERT_EQ(write(master_, "\x03", 1), 1); }

 private:
  int master_ = -1, slave_ = -1;
};

struct CtrlCCase {
  const char* name;
  bool program_handles_it;  // catches SIGINT and goes on past the grace period
};
void PrintTo(const CtrlCCase& c, std::ostream* os) { *os << c.name; }

class CtrlC : public testing::TestWithParam<CtrlCCase> {};

// The terminal's SIGINT reached the program already: the launcher neither
// sends it again nor starts a grace period. A program that goes on is not
// killed and its status comes back; one that dies takes the launcher with it.
TEST_P(CtrlC, TheProgramDecides) {
  const bool handles = GetParam().program_handles_it;
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  Terminal terminal;
  ProcessOptions options = box.options({{"PROBE_SLEEP", handles ? "6" : "600"},
                                        {"PROBE_EXIT", "4"},
                                        {"PROBE_READY", box.ready}});
  if (handles) options.env["PROBE_CATCH"] = "INT";
  options.terminal = terminal.slave();
  BackgroundProcess launcher({box.app}, options);
  ASSERT_TRUE(box.wait_ready());
  terminal.press_ctrl_c();
  Outcome outcome = launcher.wait();

  if (handles) {
    EXPECT_EQ(outcome.exit_code, 4);
    EXPECT_EQ(outcome.err, "");
    // Once: the launcher did not pass on what the terminal had sent to both.
    EXPECT_EQ(outcome.out.find(caught_line(SIGINT)), outcome.out.rfind(caught_line(SIGINT))) << outcome.out;
    EXPECT_NE(outcome.out.find(caught_line(SIGINT)), std::string::npos) << outcome.out;
  } else {
    EXPECT_EQ(outcome.signal, SIGINT);
    EXPECT_EQ(without_emulator_note(outcome.err), "");
  }
  EXPECT_TRUE(parse_report(outcome.out).valid) << outcome.out;
  EXPECT_TRUE(box.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, CtrlC,
                         testing::Values(CtrlCCase{"HandledAndGoesOn", true}, CtrlCCase{"NotHandled", false}),
                         [](const testing::TestParamInfo<CtrlCCase>& info) { return info.param.name; });

// ---- The caller's signal state -------------------------------------------------------------

// A caller that blocked SIGTERM: the launcher leaves it pending as the program
// would, starts no shutdown, and the program's own status comes back.
TEST(Signals, SignalBlockedByTheCallerIsNeverActedOn) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  ProcessOptions options = box.options({{"PROBE_SLEEP", "1"}, {"PROBE_EXIT", "6"}, {"PROBE_READY", box.ready}});
  options.blocked_signals = {SIGTERM};
  BackgroundProcess launcher({box.app}, options);
  ASSERT_TRUE(box.wait_ready());
  kill(launcher.pid(), SIGTERM);
  Outcome outcome = launcher.wait();

  EXPECT_EQ(outcome.exit_code, 6);
  EXPECT_EQ(outcome.err, "");
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  EXPECT_EQ(report.blocked, std::to_string(SIGTERM));
  EXPECT_TRUE(box.leftovers().empty());
}

// The program starts with the caller's mask and dispositions, SIGCHLD ignored
// included, and the launcher still collects its status.
TEST(Signals, ProgramStartsWithTheCallersSignalState) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  ProcessOptions options = box.options({{"PROBE_EXIT", "9"}});
  options.blocked_signals = {SIGUSR1};
  options.ignored_signals = {SIGCHLD, SIGHUP};
  Outcome outcome = box.run({}, options);

  EXPECT_EQ(outcome.exit_code, 9);
  EXPECT_EQ(outcome.err, "");
  Report report = parse_report(outcome.out);
  ASSERT_TRUE(report.valid) << outcome.out;
  EXPECT_EQ(report.blocked, std::to_string(SIGUSR1));
  EXPECT_TRUE(report.ignores(SIGCHLD)) << report.ignored;
  // An emulator catches every fatal signal on the host side, so an ignored
  // SIGHUP does not survive its exec of the next emulated program; the
  // launcher keeps it ignored all the same.
  if (!launcher_is_emulated()) {
    EXPECT_TRUE(report.ignores(SIGHUP)) << report.ignored;
  }
  EXPECT_FALSE(report.ignores(SIGTERM)) << report.ignored;
  EXPECT_TRUE(box.leftovers().empty());
}

// ---- During extraction ----------------------------------------------------------------------

// A termination signal while entries are still being unpacked cancels the run:
// the tree is removed, nothing is printed, and the launcher dies of the signal.
// The target directory is made once and never again.
TEST(Signals, TerminationDuringExtractionCancelsQuietly) {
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

  EXPECT_EQ(watch.creations("onefile_" + std::to_string(launcher.pid()) + "_fixed"), 1);
  EXPECT_EQ(outcome.signal, SIGTERM) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(without_emulator_note(outcome.err), "");
  EXPECT_TRUE(box.leftovers().empty());
}

}  // namespace
}  // namespace quobix::e2e
