// The launcher's own executable path, read from /proc/self/exe and kept for
// the life of the process, with cached copies as read and resolved, and the
// directory part of a path.

#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "paths/paths.h"
#include "report/report.h"

namespace quobix {

namespace {

// Zero at start; a NUL first byte means "not filled yet".
char own_executable_path[PATH_BUFFER_SIZE];
char unresolved_copy[PATH_COPY_SIZE];
char resolved_copy[PATH_COPY_SIZE];
// Worked on in place by dirname(); overwritten by every get_path_directory.
char directory_buffer[PATH_COPY_SIZE];

// realpath() writes up to PATH_MAX bytes into its buffer.
static_assert(PATH_MAX <= PATH_BUFFER_SIZE, "realpath scratch too small");
// A copy of the own path always fits a cache.
static_assert(PATH_BUFFER_SIZE <= PATH_COPY_SIZE, "copy cache smaller than the path buffer");

}  // namespace

void read_own_executable_path() {
  memset(own_executable_path, 0, sizeof own_executable_path);
  // One byte short of the buffer, so the zero fill terminates whatever
  // readlink() writes; a longer target is cut, not refused.
  if (readlink("/proc/self/exe", own_executable_path, sizeof own_executable_path - 1) == -1) {
    abort_at_limit();
  }
}

char* get_own_executable_path() {
  if (own_executable_path[0] == '\0') read_own_executable_path();
  return own_executable_path;
}

const char* get_own_executable_path_copy(bool resolve) {
  char* cache = resolve ? resolved_copy : unresolved_copy;
  if (cache[0] != '\0') return cache;
  // Filled once and never refreshed: later callers see the same text even if
  // the file has been moved since.
  const char* own = get_own_executable_path();
  memcpy(cache, own, strlen(own) + 1);
  resolve_path(cache, cache, resolve);
  return cache;
}

void resolve_path(char* destination, const char* source, bool resolve) {
  if (resolve) {
    char resolved[PATH_BUFFER_SIZE];
    if (realpath(source, resolved) == nullptr) abort_at_limit();
    memcpy(destination, resolved, strlen(resolved) + 1);
    return;
  }
  size_t length = strlen(source);
  if (length > PATH_COPY_SIZE - 1) abort_at_limit();
  if (destination == source) return;
  memcpy(destination, source, length + 1);
}

const char* get_path_directory(const char* path) {
  size_t length = strlen(path);
  if (length > PATH_COPY_SIZE - 1) abort_at_limit();
  // memmove: the path may be an earlier result that lies in the buffer already.
  if (path != directory_buffer) memmove(directory_buffer, path, length + 1);
  // dirname() may cut the buffer in place or return text of its own (".",
  // "/"); only the returned pointer is meaningful.
  return dirname(directory_buffer);
}

}  // namespace quobix
