// Path template expansion: "{TEMP}/onefile_{PID}_{TIME}" and friends, turned
// into a path in a caller's buffer without touching the heap.
//
// The working state is the output position, which always holds the output's
// terminating NUL, and the end of the outermost caller's buffer; the remaining
// capacity is the distance between them. Nested expansions ("{PROGRAM}" for
// PROGRAM_BASE and PROGRAM_DIR, "{HOME}/.cache" for CACHE_DIR) run the same
// loop on the same buffer at the current position, so they share that end and
// the outermost start, below which trailing-slash removal never goes.

#include <libgen.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include "paths/paths.h"
#include "report/report.h"

namespace quobix {

namespace {

constexpr char TEMP_DIRECTORY_VARIABLE[] = "TMPDIR";
constexpr char DEFAULT_TEMP_DIRECTORY[] = "/tmp";
constexpr char HOME_VARIABLE[] = "HOME";
constexpr char CACHE_HOME_VARIABLE[] = "XDG_CACHE_HOME";
constexpr char PARENT_VARIABLE[] = "QUOBIX_ONEFILE_PARENT";
constexpr char START_TIME_VARIABLE[] = "QUOBIX_ONEFILE_START";
constexpr char PROGRAM_TEMPLATE[] = "{PROGRAM}";
constexpr char CACHE_TEMPLATE[] = "{HOME}/.cache";
constexpr char PROGRAM_SUFFIX[] = ".bin";
constexpr size_t PROGRAM_SUFFIX_LENGTH = sizeof PROGRAM_SUFFIX - 1;

// Number text lives in one stack buffer; the process id gets a smaller limit.
constexpr size_t NUMBER_TEXT_SIZE = 1024;
constexpr size_t PID_TEXT_LIMIT = 128;

enum class Variable { TEMP, PROGRAM, PROGRAM_BASE, PROGRAM_DIR, PID, HOME, CACHE_DIR, TIME, UNKNOWN };

struct VariableName {
  const char* name;
  Variable variable;
};

// Compared in this order, without ASCII case.
constexpr VariableName VARIABLE_NAMES[] = {
    {"TEMP", Variable::TEMP},         {"PROGRAM", Variable::PROGRAM},
    {"PROGRAM_BASE", Variable::PROGRAM_BASE}, {"PROGRAM_DIR", Variable::PROGRAM_DIR},
    {"PID", Variable::PID},           {"HOME", Variable::HOME},
    {"CACHE_DIR", Variable::CACHE_DIR}, {"TIME", Variable::TIME},
};

Variable find_variable(const char* name) {
  for (const VariableName& entry : VARIABLE_NAMES) {
    if (strcasecmp(name, entry.name) == 0) return entry.variable;
  }
  return Variable::UNKNOWN;
}

size_t remaining_capacity(const char* position, const char* end) {
  return static_cast<size_t>(end - position);
}

// Appends a value at the position, aborting when it does not fit: a cut
// directory name would point somewhere else. Returns the new position.
char* append_value(char* position, const char* end, const char* value) {
  append_string_bounded(position, value, remaining_capacity(position, end));
  return position + strlen(position);
}

// Drops trailing "/" of the whole output, also text written before the
// current variable, but never below the outermost buffer's first byte.
char* remove_trailing_slashes(char* buffer_start, char* position) {
  while (position > buffer_start && position[-1] == '/') *--position = '\0';
  return position;
}

char* expand(char* buffer_start, char* output, const char* end, const char* path_template);

char* expand_variable(Variable variable, char* buffer_start, char* position, const char* end) {
  char number[NUMBER_TEXT_SIZE];
  switch (variable) {
    case Variable::TEMP: {
      const char* value = getenv(TEMP_DIRECTORY_VARIABLE);
      position = append_value(position, end, value != nullptr ? value : DEFAULT_TEMP_DIRECTORY);
      return remove_trailing_slashes(buffer_start, position);
    }
    case Variable::PROGRAM:
      return append_value(position, end, get_own_executable_path_copy(false));
    case Variable::PROGRAM_BASE: {
      char* start = position;
      position = expand(buffer_start, position, end, PROGRAM_TEMPLATE);
      if (position == nullptr) return nullptr;
      if (static_cast<size_t>(position - start) >= PROGRAM_SUFFIX_LENGTH &&
          strcasecmp(position - PROGRAM_SUFFIX_LENGTH, PROGRAM_SUFFIX) == 0) {
        position -= PROGRAM_SUFFIX_LENGTH;
        *position = '\0';
      }
      return position;
    }
    case Variable::PROGRAM_DIR: {
      char* start = position;
      position = expand(buffer_start, position, end, PROGRAM_TEMPLATE);
      if (position == nullptr || position == start) return nullptr;
      // dirname() either cuts the text in place or hands back text of its
      // own ("." or "/"); that is never longer than what it was given, so
      // moving it to the start stays inside the appended text.
      const char* directory = dirname(start);
      size_t length = strlen(directory);
      memmove(start, directory, length + 1);
      return start + length;
    }
    case Variable::PID: {
      const char* value = getenv(PARENT_VARIABLE);
      if (value != nullptr) {
        // A launcher's own pid only: anything else in a directory name is refused.
        require_decimal_digits(value);
      } else {
        snprintf(number, PID_TEXT_LIMIT, "%d", static_cast<int>(getpid()));
        value = number;
      }
      return append_value(position, end, value);
    }
    case Variable::HOME: {
      const char* value = getenv(HOME_VARIABLE);
      if (value == nullptr) {
        const passwd* entry = getpwuid(getuid());
        if (entry == nullptr || entry->pw_dir == nullptr) return nullptr;
        value = entry->pw_dir;
      }
      position = append_value(position, end, value);
      return remove_trailing_slashes(buffer_start, position);
    }
    case Variable::CACHE_DIR: {
      const char* value = getenv(CACHE_HOME_VARIABLE);
      if (value != nullptr && value[0] == '/') {
        position = append_value(position, end, value);
      } else {
        position = expand(buffer_start, position, end, CACHE_TEMPLATE);
        if (position == nullptr) return nullptr;
      }
      return remove_trailing_slashes(buffer_start, position);
    }
    case Variable::TIME: {
      const char* value = getenv(START_TIME_VARIABLE);
      if (value == nullptr) {
        timeval now;
        gettimeofday(&now, nullptr);
        snprintf(number, sizeof number, "%ld_%ld", static_cast<long>(now.tv_sec),
                 static_cast<long>(now.tv_usec));
        // Stored so that a later {TIME} and every child see the same start;
        // without it the run still has its own text, so a failure is ignored.
        (void)setenv(START_TIME_VARIABLE, number, 1);
        value = number;
      }
      return append_value(position, end, value);
    }
    case Variable::UNKNOWN:
      break;
  }
  return nullptr;
}

// Expands `path_template` at `output`; returns the new end of the output (its
// NUL), or null on failure with the text expanded so far left terminated.
char* expand(char* buffer_start, char* output, const char* end, const char* path_template) {
  char* position = output;
  *position = '\0';

  char name[VARIABLE_NAME_SIZE];
  size_t name_length = 0;
  bool name_open = false;
  bool name_too_long = false;

  for (const char* p = path_template; *p != '\0'; ++p) {
    char c = *p;
    if (c == '{') {
      // A second "{" drops whatever name was open.
      name_open = true;
      name_length = 0;
      name_too_long = false;
      continue;
    }
    if (c == '}' && name_open) {
      name_open = false;
      if (name_too_long) return nullptr;
      name[name_length] = '\0';
      Variable variable = find_variable(name);
      if (variable == Variable::UNKNOWN) return nullptr;
      position = expand_variable(variable, buffer_start, position, end);
      if (position == nullptr) return nullptr;
      continue;
    }
    if (name_open) {
      if (name_length < VARIABLE_NAME_SIZE - 1) {
        name[name_length++] = c;
      } else {
        name_too_long = true;
      }
      continue;
    }
    // A literal, including a "}" with no name open: it needs its own byte
    // and the NUL behind it.
    if (remaining_capacity(position, end) < 2) return nullptr;
    *position++ = c;
    *position = '\0';
  }
  *position = '\0';
  return position;
}

}  // namespace

bool expand_path_template(char* output, const char* path_template, size_t capacity) {
  // Not even room for the NUL that every outcome leaves.
  if (capacity == 0) abort_at_limit();
  return expand(output, output, output + capacity, path_template) != nullptr;
}

}  // namespace quobix
