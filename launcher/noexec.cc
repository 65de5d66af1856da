// An exec refused because the file system is mounted noexec says only
// "Permission denied"; the user needs to know which mount and what to change.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include "launcher/launcher.h"

namespace quobix {

void fatal_exec_error(int error, const char* directory, const char* variable) {
  print_errno_error(message::EXEC, error);
  struct statvfs status;
  if ((error == EACCES || error == EPERM) && statvfs(directory, &status) == 0 && (status.f_flag & ST_NOEXEC) != 0) {
    fprintf(stderr, message::NOEXEC_FORMAT, directory, variable);
  }
  exit(LAUNCHER_FAILURE_STATUS);
}

}  // namespace quobix
