// Paths and environment: path template expansion, the launcher's own
// executable path, and bounded string, wide-string and environment routines.
//
// Every routine here either stays within the limit its caller states or ends
// the process through abort_at_limit() (the run's clean-up, then abort, without
// a message): text is never cut short to fit.
// Nothing here allocates; all storage is static or on the stack.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

namespace quobix {

// Fixed path buffers: at most 4095 characters and the NUL.
constexpr size_t PATH_BUFFER_SIZE = 4096;
// The own-path copy caches and the directory buffer: up to 4096 characters.
constexpr size_t PATH_COPY_SIZE = 4097;
// A template variable name: at most 1023 characters and the NUL.
constexpr size_t VARIABLE_NAME_SIZE = 1024;

// ---- Path template expansion -------------------------------------------
//
// Expands {TEMP} {PROGRAM} {PROGRAM_BASE} {PROGRAM_DIR} {PID} {HOME}
// {CACHE_DIR} {TIME} (names compared without ASCII case) into `output` of
// `capacity` bytes (NUL included, at least 1; 0 aborts). The output is NUL-terminated
// whatever the outcome. May set QUOBIX_ONEFILE_START.
//
// Choices of this implementation:
// - {PROGRAM_DIR} expands {PROGRAM} and then cuts the appended text down to
//   its directory part as dirname() gives it ("/opt/app/tool" -> "/opt/app",
//   "tool" -> ".", "/tool" -> "/"; a path that starts with exactly "//" is
//   left to the C library, which may keep both slashes). It is false when
//   {PROGRAM} gives nothing.
// - A "}" while no name is open is copied as a literal byte, under the same
//   capacity rule as every other literal.
//
// true: expanded whole; false: unknown or empty name, a name over 1023
// characters, no room for a literal, no HOME; aborts when a value does not
// fit, when QUOBIX_ONEFILE_PARENT is not all digits, or when the own path
// cannot be read.
bool expand_path_template(char* output, const char* path_template, size_t capacity);

// ---- Own executable path ------------------------------------------------

// Reads /proc/self/exe into the own path buffer, anew on every call; aborts when unreadable.
void read_own_executable_path();
// The own path buffer, read on first use; later calls make no system call.
char* get_own_executable_path();
// A cached copy of the own path, as read (false) or through realpath (true); filled once.
const char* get_own_executable_path_copy(bool resolve);
// destination := source unchanged, or its realpath; aborts on realpath failure or over 4096 characters.
void resolve_path(char* destination, const char* source, bool resolve);
// dirname() of a copy of `path` in the directory buffer; aborts over 4096 characters.
const char* get_path_directory(const char* path);

// ---- Bounded narrow strings (capacity in bytes, NUL included) -------------

// dst := src; aborts when strlen(src) >= capacity (also when dst == src).
void copy_string_bounded(char* destination, const char* source, size_t capacity);
// strncpy of n bytes, then NUL at [n]; aborts when n >= capacity - 1. Returns destination.
char* copy_prefix_bounded(char* destination, const char* source, size_t n, size_t capacity);
// dst += src; aborts when strlen(dst) + strlen(src) >= capacity.
void append_string_bounded(char* destination, const char* source, size_t capacity);
// dst += c (a NUL appends nothing); aborts when it does not fit.
void append_char_bounded(char* destination, char c, size_t capacity);
// Aborts unless `text` is non-null, non-empty and all "0".."9".
void require_decimal_digits(const char* text);

// ---- Bounded wide strings (limit in characters, terminator excluded) ------

// dst := src; aborts when a character is due while `limit` are stored.
void copy_wide_string_bounded(wchar_t* destination, const wchar_t* source, size_t limit);
// dst += src; aborts on a null source or when a character is due at `limit`.
void append_wide_string_bounded(wchar_t* destination, const wchar_t* source, size_t limit);
// dst += c; aborts when dst already holds `limit` characters.
void append_wide_char_bounded(wchar_t* destination, wchar_t c, size_t limit);
// dst += mbstowcs(byte); aborts unless the byte gives exactly one character, or at `limit`.
void append_char_as_wide_bounded(wchar_t* destination, char c, size_t limit);
// dst += each byte converted as above; characters stored before an abort stay.
void append_string_as_wide_bounded(wchar_t* destination, const char* source, size_t limit);
// Aborts unless `text` is non-null, non-empty and all L'0'..L'9'.
void require_wide_decimal_digits(const wchar_t* text);

// ---- Environment ----------------------------------------------------------

// getenv: the value, or null when unset.
const char* get_environment_variable(const char* name);
// setenv with overwrite: 0 or -1.
int set_environment_variable(const char* name, const char* value);
// unsetenv: 0 or -1.
int unset_environment_variable(const char* name);
// setenv(name, "%ld" of value) with overwrite; a failure is ignored.
void set_environment_variable_number(const char* name, int64_t value);

// In place, every run of "/" becomes one "/".
void collapse_repeated_slashes(char* path);

}  // namespace quobix
