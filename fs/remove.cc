// Tree removal for the end of a run: depth first, links removed as links, so
// nothing outside the tree is ever touched, whatever the unpacked links name.
// Every level works relative to its directory's descriptor: no path is built
// or walked again per entry, and a directory swapped for a link meanwhile is
// never followed (O_NOFOLLOW).
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs.h"

namespace quobix {
namespace {

// Empties the directory open as `descriptor`, which it takes over and closes.
// 0 read to its end, -1 cannot open or lstat an entry, else the first nonzero
// result of removing an entry; stops at that failure.
int remove_below(int descriptor) {
  DIR* directory = fdopendir(descriptor);
  if (directory == nullptr) {
    close(descriptor);
    return -1;
  }
  // One stream stays open per level of nesting until that level returns.
  int result = 0;
  while (const dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // The kind of the entry as lstat tells it, not stat: a link to a
    // directory is a link, never a directory to empty. Most file systems say
    // it in the directory entry already, which spares the lstat; its failure
    // cases fail the removal of the entry just the same.
    bool is_directory;
    if (entry->d_type != DT_UNKNOWN) {
      is_directory = entry->d_type == DT_DIR;
    } else {
      struct stat status;
      if (fstatat(dirfd(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        result = -1;
        break;
      }
      is_directory = S_ISDIR(status.st_mode);
    }
    if (is_directory) {
      int inner = openat(dirfd(directory), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      result = inner < 0 ? -1 : remove_below(inner);
      // As for the top: a directory read to its end is removed, and a failed
      // rmdir (something left) is not reported.
      if (result == 0) unlinkat(dirfd(directory), name, AT_REMOVEDIR);
    } else {
      result = unlinkat(dirfd(directory), name, 0);
    }
    // The first failure stops everything: this directory and its ancestors stay.
    if (result != 0) break;
  }
  // A readdir failure looks like the end of the directory; the rmdir then
  // fails if anything is left, and that is not reported.
  closedir(directory);
  return result;
}

}  // namespace

int remove_directory_tree(const char* path) {
  int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return -1;
  int result = remove_below(descriptor);
  if (result == 0) rmdir(path);
  return result;
}

}  // namespace quobix
