// Bounded narrow and wide string routines, environment wrappers and slash
// collapsing. A result that would not fit ends the process with abort():
// a cut-short path would silently name a different file.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "paths/paths.h"
#include "report/report.h"

namespace quobix {

static_assert(sizeof(long) == sizeof(int64_t), "\"%ld\" must format a 64-bit number");

// ---- Narrow family ----------------------------------------------------------

void copy_string_bounded(char* destination, const char* source, size_t capacity) {
  size_t length = strlen(source);
  // Tested before the same-buffer shortcut, so an over-long buffer is caught
  // even when nothing would be copied.
  if (length >= capacity) abort_at_limit();
  if (destination == source) return;
  memcpy(destination, source, length + 1);
}

char* copy_prefix_bounded(char* destination, const char* source, size_t n, size_t capacity) {
  // The NUL goes to [n], so n must stay below capacity - 1; written this way
  // round so that a capacity of 0 does not wrap around.
  if (capacity < 2 || n >= capacity - 1) abort_at_limit();
  strncpy(destination, source, n);
  destination[n] = '\0';
  return destination;
}

void append_string_bounded(char* destination, const char* source, size_t capacity) {
  size_t source_length = strlen(source);
  size_t destination_length = strlen(destination);
  if (destination_length + source_length >= capacity) abort_at_limit();
  memmove(destination + destination_length, source, source_length + 1);
}

void append_char_bounded(char* destination, char c, size_t capacity) {
  const char text[2] = {c, '\0'};
  append_string_bounded(destination, text, capacity);
}

void require_decimal_digits(const char* text) {
  if (text == nullptr || text[0] == '\0') abort_at_limit();
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char byte = static_cast<unsigned char>(*p);
    if (byte < '0' || byte > '9') abort_at_limit();
  }
}

// ---- Wide family (limits count characters, not the terminator) ------------

namespace {

// Stores `c` at destination[length] with a terminator behind it; aborts when
// `length` characters already reach the limit. Returns the new length.
size_t store_wide_bounded(wchar_t* destination, size_t length, wchar_t c, size_t limit) {
  if (length >= limit) abort_at_limit();
  destination[length] = c;
  destination[length + 1] = L'\0';
  return length + 1;
}

// The destination's current length; more characters than the limit allows
// means an earlier caller already broke it.
size_t wide_length_within(const wchar_t* destination, size_t limit) {
  size_t length = wcslen(destination);
  if (length > limit) abort_at_limit();
  return length;
}

// One byte as one wide character in the current (default C) locale; aborts
// unless the conversion yields exactly one character. A NUL byte yields none.
wchar_t byte_to_wide(char c) {
  const char text[2] = {c, '\0'};
  wchar_t converted[2] = {L'\0', L'\0'};
  if (mbstowcs(converted, text, 2) != 1) abort_at_limit();
  return converted[0];
}

}  // namespace

void copy_wide_string_bounded(wchar_t* destination, const wchar_t* source, size_t limit) {
  size_t length = 0;
  destination[0] = L'\0';
  for (const wchar_t* p = source; *p != L'\0'; ++p) {
    length = store_wide_bounded(destination, length, *p, limit);
  }
}

void append_wide_string_bounded(wchar_t* destination, const wchar_t* source, size_t limit) {
  if (source == nullptr) abort_at_limit();
  size_t length = wide_length_within(destination, limit);
  for (const wchar_t* p = source; *p != L'\0'; ++p) {
    length = store_wide_bounded(destination, length, *p, limit);
  }
}

void append_wide_char_bounded(wchar_t* destination, wchar_t c, size_t limit) {
  size_t length = wide_length_within(destination, limit);
  store_wide_bounded(destination, length, c, limit);
}

void append_char_as_wide_bounded(wchar_t* destination, char c, size_t limit) {
  size_t length = wide_length_within(destination, limit);
  wchar_t converted = byte_to_wide(c);
  store_wide_bounded(destination, length, converted, limit);
}

void append_string_as_wide_bounded(wchar_t* destination, const char* source, size_t limit) {
  size_t length = wide_length_within(destination, limit);
  for (const char* p = source; *p != '\0'; ++p) {
    wchar_t converted = byte_to_wide(*p);
    length = store_wide_bounded(destination, length, converted, limit);
  }
}

void require_wide_decimal_digits(const wchar_t* text) {
  if (text == nullptr || text[0] == L'\0') abort_at_limit();
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    // By unsigned value, so a negative wchar_t cannot pass as a digit.
    uint32_t unit = static_cast<uint32_t>(*p);
    if (unit < '0' || unit > '9') abort_at_limit();
  }
}

// ---- Environment ----------------------------------------------------------------

const char* get_environment_variable(const char* name) { return getenv(name); }

int set_environment_variable(const char* name, const char* value) { return setenv(name, value, 1); }

int unset_environment_variable(const char* name) { return unsetenv(name); }

void set_environment_variable_number(const char* name, int64_t value) {
  char text[128];
  snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  // Callers go on without the variable rather than stop the run for it.
  (void)setenv(name, text, 1);
}

// ---- Paths --------------------------------------------------------------------

void collapse_repeated_slashes(char* path) {
  // One pass: `read` walks the original text, `write` the collapsed one, which
  // is never longer, so the move stays inside the string.
  char* write = path;
  for (const char* read = path; *read != '\0'; ++read) {
    if (*read == '/' && write != path && write[-1] == '/') continue;
    *write++ = *read;
  }
  *write = '\0';
}

}  // namespace quobix
