// Fatal reporting. Every message text lives in report.h; these procedures
// only run the registered clean-up, choose the stream, append the error text
// and end the run. Failures of the reporting itself are ignored: the process
// ends the same way.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "report/report.h"

namespace quobix {
namespace {

void (*fatal_cleanup)() = nullptr;

// Taken off before it runs: a clean-up that itself fails (out of memory while
// removing) reports through here again and must not start over.
void run_fatal_cleanup() {
  void (*cleanup)() = fatal_cleanup;
  fatal_cleanup = nullptr;
  if (cleanup) cleanup();
}

}  // namespace

void set_fatal_cleanup(void (*cleanup)()) { fatal_cleanup = cleanup; }

void fatal_error(const char* message) {
  run_fatal_cleanup();
  // Standard output, flushed by exit.
  puts(message);
  exit(LAUNCHER_FAILURE_STATUS);
}

void print_errno_error(const char* what, int error_code) {
  fprintf(stderr, "%s: %s\n", what, strerror(error_code));
}

void fatal_errno_error(const char* what, int error_code) {
  run_fatal_cleanup();
  print_errno_error(what, error_code);
  exit(LAUNCHER_FAILURE_STATUS);
}

void fatal_write_open_error(const char* path) {
  run_fatal_cleanup();
  fprintf(stderr, message::WRITE_OPEN_FORMAT, path);
  exit(LAUNCHER_FAILURE_STATUS);
}

void fatal_unpack_error() {
  int error_code = errno;  // the clean-up's own calls must not change the text
  fatal_errno_error(message::UNPACK, error_code);
}

void abort_at_limit() {
  run_fatal_cleanup();
  abort();
}

}  // namespace quobix
