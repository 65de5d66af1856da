// Entry extraction: one record of the entry stream becomes a regular file or
// a symbolic link below the target directory. Entries are unpacked strictly
// in stream order; each either ends up on disk or the process ends.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs.h"
#include "launcher/launcher.h"

namespace quobix {

char target_directory[PATH_BUFFER_SIZE];
char target_path[PATH_BUFFER_SIZE];
char entry_name[ENTRY_NAME_SIZE];
char main_program_path[MAIN_PROGRAM_PATH_SIZE];

namespace {

// The target directory lies in a shared, world-writable place under a
// predictable name. This run creates it itself and never adopts one that is
// already there, so nobody else's directory or link is written into or removed.
// Once the shutdown has removed it, it is never made again: the name is free
// for anyone to take by then, and an extraction that a termination signal cut
// short must not go on in a second tree that nothing would remove (the memo
// of known directories still lists the first tree's subdirectories).
enum class TargetDirectoryState { NOT_CREATED, CREATED, REMOVED };
TargetDirectoryState target_directory_state = TargetDirectoryState::NOT_CREATED;

// Once a link is unpacked, a later name could lead through it out of the
// target directory ("l" -> "/etc", then "l/passwd"). Until then everything
// inside the fresh, private target directory was made by this run as a real
// directory or file, so the check costs nothing for trees without links.
bool links_unpacked = false;
// The last entry directory verified to hold no link on the way; consecutive
// entries mostly share it. A verified directory cannot later become a link:
// unlink of a directory and symlink onto it both fail.
char verified_directory[PATH_BUFFER_SIZE];

// A name that begins with "/" or holds a ".." component would place the entry
// outside the target directory.
bool name_stays_inside(const char* name) {
  if (name[0] == '/') return false;
  for (const char* component = name;;) {
    const char* slash = strchr(component, '/');
    size_t length = slash ? static_cast<size_t>(slash - component) : strlen(component);
    if (length == 2 && component[0] == '.' && component[1] == '.') return false;
    if (!slash) return true;
    component = slash + 1;
  }
}

// true when no directory on the way from the target directory to the
// entry's parent is a link (or other non-directory) that already exists.
bool parents_are_real_directories() {
  char* last_slash = strrchr(target_path, '/');
  size_t parent_length = static_cast<size_t>(last_slash - target_path);
  if (strncmp(verified_directory, target_path, parent_length) == 0 &&
      verified_directory[parent_length] == '\0') {
    return true;
  }
  size_t directory_length = strlen(target_directory);
  for (size_t i = directory_length + 1; i <= parent_length; ++i) {
    if (target_path[i] != '/') continue;
    target_path[i] = '\0';
    struct stat status;
    bool bad = lstat(target_path, &status) == 0 && !S_ISDIR(status.st_mode);
    target_path[i] = '/';
    if (bad) return false;
  }
  memcpy(verified_directory, target_path, parent_length);
  verified_directory[parent_length] = '\0';
  return true;
}

// Creates the target directory (mode 0700, missing parents first). Anything
// already standing at its name fails like any directory that cannot be made.
void create_target_directory() {
  ensure_parent_directories(target_directory);
  if (mkdir(target_directory, 0700) != 0) fatal_write_open_error(target_path);
  target_directory_state = TargetDirectoryState::CREATED;
  ensure_directory(target_directory);  // recorded, so later entries skip the system call
}

// Makes the entry's containing directories exist, inside the target directory.
void prepare_parent_directories() {
  // After the shutdown removed the tree, no further entry can be written.
  if (target_directory_state == TargetDirectoryState::REMOVED) fatal_write_open_error(target_path);
  if (target_directory_state == TargetDirectoryState::NOT_CREATED) create_target_directory();
  if (links_unpacked && !parents_are_real_directories()) fatal_error(message::DECODE);
  ensure_parent_directories(target_path);
}

// target path := target directory "/" name; aborts past 4095 characters.
void build_target_path() {
  copy_string_bounded(target_path, target_directory, PATH_BUFFER_SIZE);
  append_string_bounded(target_path, "/", PATH_BUFFER_SIZE);
  append_string_bounded(target_path, entry_name, PATH_BUFFER_SIZE);
}

// Owner-execute always; group- and other-execute where the mode lets them read.
mode_t executable_mode(mode_t mode) {
  mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  return mode;
}

// The mode a new executable file is created with when creating it with
// 0777 gives the same as creating it with the C library's default (0666)
// and adding the execute bits; 0 when the creation mask makes them differ
// (then the mode is changed after creation). Read once.
mode_t executable_creation_mode() {
  static mode_t mode = static_cast<mode_t>(-1);
  if (mode == static_cast<mode_t>(-1)) {
    mode_t mask = umask(0);
    umask(mask);
    mode = (0777 & ~mask) == executable_mode(0666 & ~mask) ? 0777 : 0;
  }
  return mode;
}

// Adds the execute bits to the mode the file has. Failures are reported and
// the extraction goes on.
void make_executable(int descriptor) {
  struct stat status;
  mode_t mode = S_IRWXU;  // nothing to start from when fstat fails
  if (fstat(descriptor, &status) == 0) {
    mode = status.st_mode & 07777;
  } else {
    print_errno_error("fstat", errno);
  }
  if (fchmod(descriptor, executable_mode(mode)) != 0) print_errno_error("fchmod", errno);
}

// Writes all of `bytes`, across short writes and interruptions.
bool write_whole(int descriptor, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    ssize_t written = write(descriptor, bytes, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

void extract_link() {
  read_payload_string(entry_name, ENTRY_NAME_SIZE);  // the link target replaces the name
  prepare_parent_directories();
  unlink(target_path);  // replaces a file or link standing there; nothing there is fine
  if (symlink(entry_name, target_path) != 0) fatal_write_open_error(target_path);
  links_unpacked = true;
}

// A file record whose name an earlier record made a link replaces the link:
// opening the link would write through it, possibly outside the target directory.
void replace_link_at_target_path() {
  struct stat status;
  if (lstat(target_path, &status) == 0 && S_ISLNK(status.st_mode)) unlink(target_path);
}

// Creates the file, or truncates one an earlier record made (it keeps its
// permissions); *mode_is_final when its mode needs no change. Not
// close-on-exec: it is closed before the next entry, and nothing forks while
// files are open (musl would spend an fcntl per file on it).
int open_entry_file(bool executable, bool* mode_is_final) {
  mode_t creation = executable ? executable_creation_mode() : 0666;
  int descriptor = open(target_path, O_WRONLY | O_CREAT | O_EXCL, creation ? creation : 0666);
  *mode_is_final = descriptor >= 0 && creation != 0;
  if (descriptor < 0 && errno == EEXIST) descriptor = open(target_path, O_WRONLY | O_TRUNC);
  if (descriptor < 0) fatal_write_open_error(target_path);
  return descriptor;
}

void extract_file(uint8_t flags) {
  unsigned char size_field[8];
  read_payload_bytes(size_field, sizeof(size_field));
  uint64_t remaining = read_le64(size_field);
  prepare_parent_directories();
  if (links_unpacked) replace_link_at_target_path();
  const bool executable = (flags & ENTRY_EXECUTABLE) != 0;
  bool mode_is_final = false;
  int descriptor = open_entry_file(executable, &mode_is_final);
  // Written straight from the decoded data, as much per call as lies there.
  while (remaining != 0) {
    size_t taken = 0;
    size_t most = remaining < SIZE_MAX ? static_cast<size_t>(remaining) : SIZE_MAX;
    const unsigned char* chunk = take_pending_payload_bytes(most, &taken);
    if (!write_whole(descriptor, chunk, taken)) fatal_unpack_error();
    remaining -= taken;
  }
  if (executable && !mode_is_final) make_executable(descriptor);
  if (close(descriptor) != 0) fatal_unpack_error();
}

}  // namespace

void remove_target_directory() {
  if (target_directory_state != TargetDirectoryState::CREATED) return;
  // Once removed, the name is free for anyone to take again: never remove twice.
  target_directory_state = TargetDirectoryState::REMOVED;
  remove_directory_tree(target_directory);
}

void extract_entry() {
  if (!name_stays_inside(entry_name)) fatal_error(message::DECODE);
  build_target_path();
  // The first entry is the main program, whatever its kind.
  if (main_program_path[0] == '\0') {
    copy_string_bounded(main_program_path, target_path, MAIN_PROGRAM_PATH_SIZE);
  }
  uint8_t flags;
  read_payload_bytes(&flags, 1);
  if (flags & ENTRY_SYMLINK) {
    extract_link();
  } else {
    extract_file(flags);
  }
}

}  // namespace quobix
