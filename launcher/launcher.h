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

}  // namespace quobix
