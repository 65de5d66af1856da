// Launcher: the run sequence, entry extraction, child supervision and
// shutdown, and fatal error reporting. One thread; all state is file-scope.
#pragma once

#include <signal.h>
#include <stddef.h>

#include "paths/paths.h"
#include "payload/payload.h"

namespace quobix {

// Every fatal launcher error ends the process with this status.
constexpr int LAUNCHER_FAILURE_STATUS = 2;
// The main program path: the first entry's target path, at most 1023 characters.
constexpr size_t MAIN_PROGRAM_PATH_SIZE = 1024;
// File data moves from the reader to the output file in chunks of at most this.
constexpr size_t COPY_CHUNK_SIZE = 32768;
// The shutdown polls a running child every 200 ms for at most 5 s of requested sleep.
constexpr long GRACE_POLL_INTERVAL_NS = 200000000;
constexpr unsigned GRACE_PERIOD_SECONDS = 5;
// The target directory template; its text also appears in the expansion failure message.
constexpr const char TARGET_DIRECTORY_TEMPLATE[] = "{TEMP}/onefile_{PID}_{TIME}";

// ---- Messages: each text in one place ----------------------------------------

namespace message {
constexpr const char ALLOCATE[] = "Error, couldn't allocate memory.";
constexpr const char NO_HEADER[] = "Error, couldn't find attached data header.";
constexpr const char DECODE[] = "Error, couldn't decode attached data.";
constexpr const char NO_DATA[] = "Error, couldn't find attached data:";  // then "open", "lseek" or "mmap"
constexpr const char EXPAND_FORMAT[] = "Error, couldn't runtime expand spec '%s'.\n";
constexpr const char WRITE_OPEN_FORMAT[] = "Error, failed to open '%s' for writing.\n";
constexpr const char UNPACK[] = "Error, couldn't unpack file to target path.";
constexpr const char FORK[] = "Error, couldn't launch child (fork)";
constexpr const char EXEC[] = "Error, couldn't launch child (exec)";
}  // namespace message

// ---- Fatal error reporting ------------------------------------------------------

// puts(message) on standard output, exit 2.
[[noreturn]] void fatal_error(const char* message);
// "what: strerror(error_code)\n" on standard error; the write's result is ignored.
void print_errno_error(const char* what, int error_code);
// print_errno_error, then exit 2.
[[noreturn]] void fatal_errno_error(const char* what, int error_code);
// WRITE_OPEN_FORMAT with the current target path on standard error, exit 2.
[[noreturn]] void fatal_write_open_error();
// fatal_errno_error(UNPACK, errno as it stands now).
[[noreturn]] void fatal_unpack_error();

// ---- Run state shared by the run sequence, extraction and shutdown ----------------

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
// it yet; the result of the removal is ignored.
void remove_target_directory();

// ---- Child supervision and shutdown -------------------------------------------------

// Shared with the signal handler: the uncollected child's pid (0: none), 1 once
// extraction began, 1 while a termination signal waits to be acted on.
extern volatile sig_atomic_t child_pid;
extern volatile sig_atomic_t extraction_started;
extern volatile sig_atomic_t termination_signal_pending;

// Handler for SIGINT, SIGQUIT, SIGTERM: records the signal once extraction
// began or a child runs; never acts itself.
void on_termination_signal(int signal_number);
// Gives a running child 5 s, then SIGKILL; removes the target directory when
// this run created it. Safe to call again: a second call changes nothing.
void terminate_child_and_clean_up();
// The launcher's exit status for a wait status: the exit code, or 128 + signal.
int exit_status_of(int wait_status);
// When the shutdown collected the child, its exit status (else -1); the run
// sequence's wait then finds no child and returns this instead of 0.
int collected_child_status();

// ---- Launch options and the cache --------------------------------------------------
//
// The options block travels in this launcher copy (payload.h has its layout).
// In the cache mode the tree is unpacked once per user and content into
// {CACHE_DIR}/quobix/NAME-KEY and later starts exec the main program from
// there in place, decoding nothing. A cache that is not the user's alone is
// never used nor touched: the run then unpacks into the temporary directory.

constexpr const char LAUNCH_OPTIONS_MESSAGE[] = "Error, couldn't read launch options.";
constexpr const char CACHE_INSTALL_MESSAGE[] = "Error, couldn't install cache entry";
// %s: the path, the reason.
constexpr const char CACHE_WARNING_FORMAT[] =
    "Warning, not using the cache '%s': %s; unpacking to a temporary directory.\n";
// %s: the directory, the variable to set.
constexpr const char NOEXEC_FORMAT[] =
    "Error, '%s' is on a file system mounted noexec; set %s to a directory where programs may run.\n";

// The block of this launcher copy, read once; a broken block ends the run.
const LaunchOptions& launch_options();
// Sets QUOBIX_ONEFILE_DIRECTORY and QUOBIX_ORIGINAL_ARGV0; failures are ignored.
void publish_environment(const char* original_argv0);
// Sets the block's environment entries and returns the program's argument
// vector: argument 0 by the block's rule, the fixed arguments, then argv[1..];
// "{APP_DIR}" in entries and arguments becomes app_dir.
char** build_child_arguments(char** argv, const char* app_dir, const char* program_path);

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
// `error`: when that was EACCES or EPERM and the directory is on a noexec
// mount, a second line on standard error naming it and `variable` to set.
void explain_noexec(int error, const char* directory, const char* variable);

}  // namespace quobix
