// Launcher: the run sequence, entry extraction, and the supervision of the
// main program. One thread; all state is file-scope.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

#include "paths/paths.h"
#include "payload/payload.h"
#include "report/report.h"

namespace quobix {

// The main program path: the first entry's target path, at most 1023 characters.
constexpr size_t MAIN_PROGRAM_PATH_SIZE = 1024;
// A program asked by another process to terminate gets this long before SIGKILL.
constexpr unsigned GRACE_PERIOD_SECONDS = 5;
// The target directory template; its text also appears in the expansion failure message.
constexpr const char TARGET_DIRECTORY_TEMPLATE[] = "{TEMP}/onefile_{PID}_{TIME}";

// ---- Run state shared by the run sequence, extraction and supervision ----------

extern char target_directory[PATH_BUFFER_SIZE];      // expanded once, before any handler runs
extern char target_path[PATH_BUFFER_SIZE];           // target directory "/" entry name
extern char entry_name[ENTRY_NAME_SIZE];             // current name, then a link's target
extern char main_program_path[MAIN_PROGRAM_PATH_SIZE];  // first entry's target path

// ---- Entry extraction -------------------------------------------------------------

// Unpacks the record whose name stands in entry_name; the reader is positioned
// behind that name's NUL and is left at the next record's name. Creates the
// target directory itself before the first entry, mode 0700, and never adopts
// one that exists already. Refuses names that would leave the target
// directory ("/" first, a ".." component, a path through an unpacked link).
// Every failure ends the process.
void extract_entry();
// Removes the target directory tree if this run created it and has not removed
// it yet; the result of the removal is ignored. Registered as the clean-up of
// every fatal end, so that no failure leaves a partly unpacked tree.
void remove_target_directory();

// ---- Signals and supervision ----------------------------------------------------------
//
// The signals a program expects from the outside (INT QUIT TERM HUP USR1 USR2
// WINCH CONT ALRM) are caught and only recorded; the run acts on them at fixed
// points. Signals the caller left ignored stay ignored, signals it blocked
// stay blocked; the program starts with exactly the caller's mask and
// dispositions.

// Shared with the handlers: the uncollected child's pid (0: none), and 1 once
// extraction began (signals before that have no effect).
extern volatile sig_atomic_t child_pid;
extern volatile sig_atomic_t extraction_started;

// Notes the caller's mask and dispositions, then catches the signals above
// (those not inherited ignored) and SIGCHLD, without SA_RESTART.
void install_signal_handlers();
// Before a child exists: a recorded signal whose default action ends a
// process removes the tree and ends the launcher by that signal, quietly.
// Others (WINCH, CONT) have nobody to reach and are dropped.
void act_on_signals_before_child();
// Blocks the caught signals until the wait suspends, so that none slips in
// between the last check and the wait, nor reaches the child's copy of a handler.
void block_signals_for_launch();
// Before an exec: the caller's dispositions and mask, nothing of ours (no
// change while the handlers are not installed yet).
void restore_inherited_signal_state();
// Waits for the child. Signals that other processes send to the launcher are
// passed on; INT QUIT TERM HUP among them also give the child
// GRACE_PERIOD_SECONDS, then SIGKILL. Signals the kernel sent to the whole
// foreground group (a terminal's Ctrl-C) already reached the child and are
// left to it. Returns the child's wait status; a wait that finds no child gives
// exit status 0, any other wait failure exit status 2.
int wait_for_child(pid_t pid);
// Ends the launcher as the wait status says the child ended: the same exit
// status, or death by the same signal (without a core file of its own).
[[noreturn]] void end_as(int wait_status);

// ---- Launch options and the cache --------------------------------------------------
//
// The options block travels in this launcher copy (payload.h has its layout).
// In the cache mode the tree is unpacked once per user and content into
// {CACHE_DIR}/quobix/NAME-KEY and later starts exec the main program from
// there in place, decoding nothing. A cache that is not the user's alone is
// never used nor touched: the run then unpacks into the temporary directory.

// The block of this launcher copy, read once; a broken block ends the run.
const LaunchOptions& launch_options();
// Sets QUOBIX_ONEFILE_DIRECTORY and QUOBIX_ORIGINAL_ARGV0; failures are ignored.
void publish_environment(const char* original_argv0);
// Sets the block's environment entries and returns the program's argument
// vector: argument 0 by the block's rule, the fixed arguments, then argv[1..];
// "{APP_DIR}" in entries and arguments becomes app_dir.
char** build_child_arguments(char** argv, const char* app_dir, const char* program_path);
// The last vector build_child_arguments made: it lives until the exec or the
// end of the run, and is held here so that a leak check does not count it lost.
extern char** child_arguments;

// true when the block asks for the cache mode.
bool cache_mode_requested();
// Later start: execs the cached main program in place, never returns. First
// start: points target_directory at a fresh sibling of the entry, returns.
// A cache that cannot be trusted or used: one warning line, returns with
// target_directory untouched (the temporary mode).
void run_from_cache_or_fall_back(char** argv);
// true once run_from_cache_or_fall_back chose a first start.
bool cache_first_start();
// First start, tree complete: flushes it, renames it into place (or takes the
// entry another first start installed meanwhile), removes older entries of the
// same name that nothing uses, execs the main program in place. Any failure
// removes the own copy first. Never returns.
[[noreturn]] void install_into_cache_and_exec(char** argv);

// After exec of a program in `directory` (the unpacked tree) failed with
// `error`: the exec message with the error text; when that was EACCES or
// EPERM and the directory is on a noexec mount, a second line naming it and
// `variable` to set; exit 2. Runs no clean-up: the tree is the launcher's.
[[noreturn]] void fatal_exec_error(int error, const char* directory, const char* variable);

}  // namespace quobix
