// Fatal reporting: the launcher's message texts and the few procedures that
// print one of them and end the process. The bottom of the launcher core:
// payload/, fs/, paths/ and launcher/ all report through it, and it includes
// nothing of theirs.
//
// Whatever ends the run here first runs the clean-up that the run registered,
// so that no partly unpacked tree outlives a failure.
#pragma once

namespace quobix {

// Every fatal launcher error ends the process with this status.
constexpr int LAUNCHER_FAILURE_STATUS = 2;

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
constexpr const char LAUNCH_OPTIONS[] = "Error, couldn't read launch options.";
constexpr const char CACHE_INSTALL[] = "Error, couldn't install cache entry";
// The path, the reason; the run goes on in the temporary directory.
constexpr const char CACHE_WARNING_FORMAT[] =
    "Warning, not using the cache '%s': %s; unpacking to a temporary directory.\n";
// The second line after a refused exec: the directory, the variable to set.
constexpr const char NOEXEC_FORMAT[] =
    "Error, '%s' is on a file system mounted noexec; set %s to a directory where programs may run.\n";
}  // namespace message

// ---- Ending the run -------------------------------------------------------------

// Registers what every fatal end below runs first, once, before it prints
// (null: nothing). It must print nothing and may itself end in fatal_error.
void set_fatal_cleanup(void (*cleanup)());
// puts(message) on standard output, exit 2.
[[noreturn]] void fatal_error(const char* message);
// "what: strerror(error_code)\n" on standard error; the write's result is ignored.
void print_errno_error(const char* what, int error_code);
// print_errno_error, then exit 2.
[[noreturn]] void fatal_errno_error(const char* what, int error_code);
// WRITE_OPEN_FORMAT with `path` on standard error, exit 2.
[[noreturn]] void fatal_write_open_error(const char* path);
// fatal_errno_error(UNPACK, errno as it stands now).
[[noreturn]] void fatal_unpack_error();
// A value broke a fixed limit: abort, without a message.
[[noreturn]] void abort_at_limit();

}  // namespace quobix
