// Tree removal for the end of a run: depth first, links removed as links, so
// nothing outside the tree is ever touched, whatever the unpacked links name.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs.h"
#include "report/report.h"

namespace quobix {

int remove_directory_tree(const char* path) {
  DIR* directory = opendir(path);
  if (directory == nullptr) return -1;

  size_t path_length = strlen(path);
  // One stream stays open per level of nesting until that level returns.
  while (const dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;

    size_t size = path_length + strlen(name) + 2;  // "/" and the NUL
    char* entry_path = static_cast<char*>(malloc(size));
    if (entry_path == nullptr) fatal_error(message::ALLOCATE);
    snprintf(entry_path, size, "%s/%s", path, name);

    // The kind of the entry as lstat tells it, not stat: a link to a
    // directory is a link, never a directory to empty. Most file systems say
    // it in the directory entry already, which spares the lstat; its failure
    // cases fail the removal of the entry just the same.
    bool is_directory;
    if (entry->d_type != DT_UNKNOWN) {
      is_directory = entry->d_type == DT_DIR;
    } else {
      struct stat status;
      if (lstat(entry_path, &status) != 0) {
        free(entry_path);
        closedir(directory);
        return -1;
      }
      is_directory = (status.st_mode & S_IFMT) == S_IFDIR;
    }
    int result = is_directory ? remove_directory_tree(entry_path) : unlink(entry_path);
    free(entry_path);
    // The first failure stops everything: this directory and its ancestors stay.
    if (result != 0) {
      closedir(directory);
      return result;
    }
  }
  // A readdir failure looks like the end of the directory; the rmdir then
  // fails if anything is left, and that is not reported.
  closedir(directory);
  rmdir(path);
  return 0;
}

}  // namespace quobix
