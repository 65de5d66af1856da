// An exec refused because the file system is mounted noexec says only
// "Permission denied"; the user needs to know which mount and what to change.
#include <errno.h>
#include <stdio.h>
#include <sys/statvfs.h>

#include "launcher/launcher.h"

namespace quobix {

void explain_noexec(int error, const char* directory, const char* variable) {
  if (error != EACCES && error != EPERM) return;
  struct statvfs status;
  if (statvfs(directory, &status) != 0 || (status.f_flag & ST_NOEXEC) == 0) return;
  fprintf(stderr, message::NOEXEC_FORMAT, directory, variable);
}

}  // namespace quobix
