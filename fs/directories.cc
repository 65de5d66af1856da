// Directory creation on demand. Nearly every entry lands in a directory an
// earlier entry already needed, so the directories known to exist are kept in
// a memo and answered from there without asking the file system again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs.h"
#include "paths/paths.h"
#include "report/report.h"

namespace quobix {

namespace {

// Heap copies of the paths known to exist, in the order they were recorded.
// Never removed, replaced or freed: the memo lives as long as the process, and
// it is not told when a directory disappears.
char* known_directories[MAX_KNOWN_DIRECTORIES];
int32_t known_directory_count = 0;

// The entry that answered last. Consecutive entries mostly land in the same
// directory, so it is tried before the scan; paths are recorded only once, so
// it is also the entry the scan would find.
int32_t last_answer = -1;

bool is_known_directory(const char* path) {
  if (last_answer >= 0 && strcmp(known_directories[last_answer], path) == 0) return true;
  for (int32_t i = 0; i < known_directory_count; ++i) {
    if (strcmp(known_directories[i], path) == 0) {
      last_answer = i;
      return true;
    }
  }
  return false;
}

void record_known_directory(const char* path) {
  // A full memo, or a copy that cannot be made, only means the directory is
  // tested again at its next use.
  if (known_directory_count >= MAX_KNOWN_DIRECTORIES) return;
  char* copy = strdup(path);
  if (copy == nullptr) return;
  known_directories[known_directory_count++] = copy;
}

// Index of the last '/' of the first `length` bytes, at index 1 or later; 0
// when there is none. Index 0 is never taken: the root is never created.
size_t parent_separator(const char* path, size_t length) {
  for (size_t i = length; i-- > 1;) {
    if (path[i] == '/') return i;
  }
  return 0;
}

}  // namespace

bool ensure_directory(const char* path) {
  if (is_known_directory(path)) return true;
  // Whatever kind of file is there counts: creating inside it fails later,
  // where the caller reports it.
  if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0) return false;
  record_known_directory(path);
  return true;
}

void ensure_parent_directories(const char* path) {
  size_t length = strlen(path);
  if (length >= PATH_BUFFER_SIZE) abort_at_limit();
  char buffer[PATH_BUFFER_SIZE];
  memcpy(buffer, path, length + 1);

  // Climb: cut the copy back to its parent, one level at a time, until a
  // level is accepted or there is no parent left. Parents are found purely
  // textually ("a//b" has the parent "a/"), and every cut replaces a '/' with
  // a NUL, so each level climbed is remembered in the buffer itself.
  size_t missing_levels = 0;  // levels whose first attempt failed
  bool found = false;         // the climb stopped on an accepted level
  for (;;) {
    size_t separator = parent_separator(buffer, length);
    if (separator == 0) break;
    buffer[separator] = '\0';
    length = separator;
    if (ensure_directory(buffer)) {
      found = true;
      break;
    }
    ++missing_levels;
  }

  // Descend: each missing level gets its second attempt once the level above
  // it exists, top down; a failure is left for the caller to meet when it
  // creates its file. Putting the '/' back at the end of the current level
  // gives the level below it.
  for (size_t i = 0; i < missing_levels; ++i) {
    if (found || i > 0) {
      buffer[length] = '/';
      length += strlen(buffer + length);
    }
    ensure_directory(buffer);
  }
}

}  // namespace quobix
