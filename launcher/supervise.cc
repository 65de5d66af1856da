// Child supervision and shutdown. The signal handler only records; the run
// sequence calls the shutdown routine from its main flow, because the routine
// allocates, reads directories and prints, none of which is safe in a handler.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include "launcher/launcher.h"

namespace quobix {

volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t extraction_started = 0;
volatile sig_atomic_t termination_signal_pending = 0;

namespace {

// The status of a child that the shutdown routine collected. Its wait
// consumes the child, so the run sequence's own wait then finds none; the
// status must not be lost on the way.
int kept_child_status = -1;

// Collects the child; false when it is still running or the wait failed.
bool collect(pid_t pid, pid_t waited, int wait_status) {
  if (waited != pid) return false;
  kept_child_status = exit_status_of(wait_status);
  child_pid = 0;
  return true;
}

// Polls the child every 200 ms until it ends or 5 s of requested sleep have
// passed. Only requested sleep counts: a sleep cut short counts in full.
void grace_period(pid_t pid) {
  uint64_t seconds = 0;
  uint64_t nanoseconds = 0;
  for (;;) {
    int wait_status = 0;
    pid_t waited = waitpid(pid, &wait_status, WNOHANG);
    if (waited == -1) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) child_pid = 0;
      perror("waitpid");
      return;
    }
    if (collect(pid, waited, wait_status)) return;
    const struct timespec interval = {0, GRACE_POLL_INTERVAL_NS};
    nanosleep(&interval, nullptr);
    nanoseconds += GRACE_POLL_INTERVAL_NS;
    seconds += nanoseconds / 1000000000;
    nanoseconds %= 1000000000;
    if (seconds == GRACE_PERIOD_SECONDS) return;
  }
}

}  // namespace

void on_termination_signal(int) {
  if (extraction_started || child_pid) termination_signal_pending = 1;
}

int exit_status_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

int collected_child_status() { return kept_child_status; }

void terminate_child_and_clean_up() {
  pid_t pid = child_pid;
  if (pid != 0) {
    int wait_status = 0;
    pid_t waited = waitpid(pid, &wait_status, WNOHANG);
    if (waited == 0) {
      grace_period(pid);
    } else if (waited == -1 && errno == ECHILD) {
      child_pid = 0;
    } else {
      collect(pid, waited, wait_status);
    }
    // Never signal a collected child: its pid may already belong to another process.
    if (child_pid != 0) kill(pid, SIGKILL);
  }
  remove_target_directory();
}

}  // namespace quobix
