// Fatal reporting: each way of ending prints its line on its own stream and
// ends with status 2 (or SIGABRT at a limit), and the registered clean-up
// runs first, exactly once.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "report/report.h"
#include "support/support.h"

namespace quobix {
namespace {

using test::run_in_child;

// Marks both streams unbuffered, so the marker's place shows the order.
void marking_cleanup() {
  ssize_t written = write(STDOUT_FILENO, "[clean]", 7) + write(STDERR_FILENO, "[clean]", 7);
  (void)written;
  errno = EIO;  // a clean-up's own failures must not change the reported error
}

TEST(FatalReporting, EachEndRunsTheCleanUpFirstThenPrintsOnItsStream) {
  struct Case {
    const char* what;
    std::function<void()> end;
    std::string out, err;
  } cases[] = {
      {"fatal_error: standard output", [] { fatal_error(message::DECODE); },
       "[clean]Error, couldn't decode attached data.\n", "[clean]"},
      {"fatal_errno_error: standard error with the given code",
       [] { fatal_errno_error(message::FORK, EAGAIN); }, "[clean]",
       "[clean]Error, couldn't launch child (fork): " + test::error_text(EAGAIN) + "\n"},
      {"fatal_write_open_error: the path named",
       [] { fatal_write_open_error("/tmp/onefile_1_2/a b"); }, "[clean]",
       "[clean]Error, failed to open '/tmp/onefile_1_2/a b' for writing.\n"},
      {"fatal_unpack_error: errno as it was before the clean-up",
       [] {
         errno = ENOSPC;
         fatal_unpack_error();
       },
       "[clean]", "[clean]Error, couldn't unpack file to target path.: " + test::error_text(ENOSPC) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Outcome outcome = run_in_child([&] {
      set_fatal_cleanup(marking_cleanup);
      c.end();
    });
    EXPECT_EQ(outcome.exit_code, LAUNCHER_FAILURE_STATUS);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST(FatalReporting, LimitAbortRunsTheCleanUpAndPrintsNothingItself) {
  test::Outcome outcome = run_in_child([] {
    set_fatal_cleanup(marking_cleanup);
    abort_at_limit();
  });
  EXPECT_EQ(outcome.signal, SIGABRT);
  EXPECT_EQ(outcome.out, "[clean]");
  EXPECT_EQ(outcome.err, "[clean]");
}

// A clean-up that itself fails fatally (out of memory while removing) ends
// the run with its own message; it does not start over.
void failing_cleanup() {
  marking_cleanup();
  fatal_error(message::ALLOCATE);
}

TEST(FatalReporting, CleanUpRunsOnceEvenWhenItFailsItself) {
  test::Outcome outcome = run_in_child([] {
    set_fatal_cleanup(failing_cleanup);
    fatal_write_open_error("/x");
  });
  EXPECT_EQ(outcome.exit_code, LAUNCHER_FAILURE_STATUS);
  EXPECT_EQ(outcome.out, "[clean]Error, couldn't allocate memory.\n");
  EXPECT_EQ(outcome.err, "[clean]");
}

TEST(FatalReporting, WithoutACleanUpOnlyTheMessage) {
  test::Outcome outcome = run_in_child([] {
    set_fatal_cleanup(nullptr);
    fatal_error(message::NO_HEADER);
  });
  EXPECT_EQ(outcome.exit_code, LAUNCHER_FAILURE_STATUS);
  EXPECT_EQ(outcome.out, "Error, couldn't find attached data header.\n");
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace quobix
