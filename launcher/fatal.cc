// Fatal error reporting. Every message text lives in launcher.h; these
// procedures only choose the stream, append the error text and end the run.
// Failures of the reporting itself are ignored: the process ends the same way.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "launcher/launcher.h"

namespace quobix {

void fatal_error(const char* message) {
  // Standard output, flushed by exit.
  puts(message);
  exit(LAUNCHER_FAILURE_STATUS);
}

void print_errno_error(const char* what, int error_code) {
  fprintf(stderr, "%s: %s\n", what, strerror(error_code));
}

void fatal_errno_error(const char* what, int error_code) {
  print_errno_error(what, error_code);
  exit(LAUNCHER_FAILURE_STATUS);
}

void fatal_write_open_error() {
  fprintf(stderr, message::WRITE_OPEN_FORMAT, target_path);
  exit(LAUNCHER_FAILURE_STATUS);
}

void fatal_unpack_error() { fatal_errno_error(message::UNPACK, errno); }

}  // namespace quobix
