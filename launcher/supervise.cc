// Signals and child supervision. The handlers only record what came and from
// whom; the run sequence acts from its main flow, because acting removes
// trees, prints and ends the process, none of which is safe in a handler.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher/launcher.h"

namespace quobix {

volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t extraction_started = 0;

namespace {

// What a program may expect from the outside while it runs. Job-control
// stops (TSTP, TTIN, TTOU) are left at their default: they stop the launcher
// itself, as a terminal's Ctrl-Z stops the whole group.
constexpr int CAUGHT_SIGNALS[] = {SIGINT,  SIGQUIT,  SIGTERM, SIGHUP, SIGUSR1,
                                  SIGUSR2, SIGWINCH, SIGCONT, SIGALRM};

// The four that ask a program to end: sent by another process, they also
// start the grace period, after which the child is killed.
bool asks_to_end(int signal_number) {
  return signal_number == SIGINT || signal_number == SIGQUIT || signal_number == SIGTERM ||
         signal_number == SIGHUP;
}

// Signals whose default action is neither to end the process nor to stop it.
bool ignored_by_default(int signal_number) { return signal_number == SIGWINCH || signal_number == SIGCONT; }

// Signals whose default action writes a core file.
bool dumps_core(int signal_number) {
  switch (signal_number) {
    case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS:
    case SIGFPE: case SIGSEGV: case SIGXCPU: case SIGXFSZ: case SIGSYS:
      return true;
    default:
      return false;
  }
}

// Recorded by the handler, cleared by the main flow: per signal, whether
// another process sent it (to be passed on) or the kernel did (a terminal's
// Ctrl-C, Ctrl-\ or hang-up, which reached the whole foreground group).
volatile sig_atomic_t sent_by_process[NSIG];
volatile sig_atomic_t sent_by_kernel[NSIG];
volatile sig_atomic_t signal_recorded;

// The caller's signal state, noted before anything of ours is installed.
bool handlers_installed = false;
sigset_t inherited_mask;
bool inherited_ignored[NSIG];
// Caught from the launch until the wait suspends; the wait's own mask.
sigset_t launch_blocked;
sigset_t wait_mask;

void on_signal(int signal_number, siginfo_t* info, void*) {
  if (!extraction_started && !child_pid) return;
  int code = info->si_code;
  if (code == SI_USER || code == SI_QUEUE || code == SI_TKILL) {
    // The program signalling its own launcher is not sent back to it.
    if (child_pid != 0 && info->si_pid == child_pid) return;
    sent_by_process[signal_number] = 1;
  } else {
    sent_by_kernel[signal_number] = 1;
  }
  signal_recorded = 1;
}

// SIGCHLD only has to interrupt the wait.
void on_child_event(int) {}

// Takes one record of `signal_number`, clearing it; the main flow calls this
// with the signal blocked or tolerates a new record arriving right after.
bool take(volatile sig_atomic_t* records, int signal_number) {
  if (!records[signal_number]) return false;
  records[signal_number] = 0;
  return true;
}

int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Passes on what other processes sent; true when one of them asks to end.
bool pass_on_recorded_signals(pid_t pid) {
  bool end_requested = false;
  signal_recorded = 0;
  for (int signal_number : CAUGHT_SIGNALS) {
    take(sent_by_kernel, signal_number);  // already reached the child
    if (!take(sent_by_process, signal_number)) continue;
    kill(pid, signal_number);
    if (asks_to_end(signal_number)) end_requested = true;
  }
  return end_requested;
}

}  // namespace

void install_signal_handlers() {
  sigprocmask(SIG_BLOCK, nullptr, &inherited_mask);
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;  // no SA_RESTART: blocking calls return EINTR
  action.sa_sigaction = on_signal;
  sigemptyset(&launch_blocked);
  for (int signal_number : CAUGHT_SIGNALS) {
    struct sigaction inherited;
    sigaction(signal_number, nullptr, &inherited);
    // An ignored signal stays ignored, as it would for the program itself
    // (nohup, background jobs): it is neither caught nor passed on.
    if (inherited.sa_handler == SIG_IGN) {
      inherited_ignored[signal_number] = true;
      continue;
    }
    sigaction(signal_number, &action, nullptr);
    sigaddset(&launch_blocked, signal_number);
  }
  // SIGCHLD is always caught: ignored, the kernel would reap the child and its
  // status would be lost. The child gets the caller's disposition back.
  struct sigaction inherited_child;
  sigaction(SIGCHLD, nullptr, &inherited_child);
  inherited_ignored[SIGCHLD] = inherited_child.sa_handler == SIG_IGN;
  struct sigaction child_action = {};
  sigemptyset(&child_action.sa_mask);
  child_action.sa_handler = on_child_event;
  sigaction(SIGCHLD, &child_action, nullptr);
  sigaddset(&launch_blocked, SIGCHLD);
  // The wait unblocks only what the caller had unblocked, and SIGCHLD, which
  // must wake it whatever the caller did.
  wait_mask = inherited_mask;
  sigdelset(&wait_mask, SIGCHLD);
  handlers_installed = true;
}

void act_on_signals_before_child() {
  if (!signal_recorded) return;
  signal_recorded = 0;
  for (int signal_number : CAUGHT_SIGNALS) {
    bool came = take(sent_by_process, signal_number);
    came = take(sent_by_kernel, signal_number) || came;
    if (!came || ignored_by_default(signal_number)) continue;
    remove_target_directory();
    end_as(signal_number);  // a wait status of "killed by signal_number"
  }
}

void block_signals_for_launch() { sigprocmask(SIG_BLOCK, &launch_blocked, nullptr); }

void restore_inherited_signal_state() {
  if (!handlers_installed) return;  // still exactly the caller's
  // Dispositions first, with everything still blocked: a signal pending now
  // then meets the caller's disposition, not a handler that would swallow it.
  for (int signal_number : CAUGHT_SIGNALS) {
    if (!inherited_ignored[signal_number]) signal(signal_number, SIG_DFL);
  }
  signal(SIGCHLD, inherited_ignored[SIGCHLD] ? SIG_IGN : SIG_DFL);
  sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);
}

int wait_for_child(pid_t pid) {
  const int64_t no_deadline = -1;
  int64_t kill_at = no_deadline;  // set once a signal asked the child to end
  bool killed = false;
  for (;;) {
    if (signal_recorded && pass_on_recorded_signals(pid) && kill_at == no_deadline) {
      kill_at = monotonic_ns() + static_cast<int64_t>(GRACE_PERIOD_SECONDS) * 1000000000;
    }
    int wait_status = 0;
    pid_t waited = waitpid(pid, &wait_status, WNOHANG);
    if (waited == pid) {
      child_pid = 0;
      return wait_status;
    }
    if (waited < 0) {
      if (errno == EINTR) continue;
      child_pid = 0;
      return errno == ECHILD ? 0 : LAUNCHER_FAILURE_STATUS << 8;
    }
    struct timespec timeout;
    struct timespec* timeout_or_none = nullptr;
    if (kill_at != no_deadline && !killed) {
      int64_t left = kill_at - monotonic_ns();
      if (left <= 0) {
        // The child is known to be uncollected here, so its pid is still its own.
        kill(pid, SIGKILL);
        killed = true;
        continue;
      }
      timeout.tv_sec = static_cast<time_t>(left / 1000000000);
      timeout.tv_nsec = static_cast<long>(left % 1000000000);
      timeout_or_none = &timeout;
    }
    // Unblocks the caught signals and waits for one, the child's end
    // included, or for the end of the grace period.
    ppoll(nullptr, 0, timeout_or_none, &wait_mask);
  }
}

void end_as(int wait_status) {
  fflush(nullptr);
  if (!WIFSIGNALED(wait_status)) exit(WEXITSTATUS(wait_status));
  int signal_number = WTERMSIG(wait_status);
  signal(signal_number, SIG_DFL);
  if (dumps_core(signal_number)) {
    // The program wrote its own core file if it was to; the launcher writes
    // none. Not dumpable also stops a core that a pipe in core_pattern would take.
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  // Still here: the signal does not end a process by default after all.
  _exit(128 + signal_number);
}

}  // namespace quobix
