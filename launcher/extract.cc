// Entry extraction: one record of the entry stream becomes a regular file or
// a symbolic link below the target directory. Entries are unpacked strictly
// in stream order; each either ends up on disk or the process ends.
#include <errno.h>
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

// A chunk of file data that does not lie whole in the decode window, gathered
// on its way from the reader to the output stream.
char copy_buffer[COPY_CHUNK_SIZE];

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

// Owner-execute always; group- and other-execute where the mode lets them
// read. Failures are reported and the extraction goes on.
void make_executable(FILE* stream) {
  int descriptor = fileno(stream);
  struct stat status;
  mode_t mode = S_IRWXU;  // nothing to start from when fstat fails
  if (fstat(descriptor, &status) == 0) {
    mode = status.st_mode & 07777;
  } else {
    print_errno_error("fstat", errno);
  }
  mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  if (fchmod(descriptor, mode) != 0) print_errno_error("fchmod", errno);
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

void extract_file(uint8_t flags) {
  unsigned char size_field[8];
  read_payload_bytes(size_field, sizeof(size_field));
  uint64_t remaining = read_le64(size_field);
  prepare_parent_directories();
  if (links_unpacked) replace_link_at_target_path();
  FILE* stream = fopen(target_path, "wb");
  if (!stream) fatal_write_open_error(target_path);
  while (remaining != 0) {
    size_t n = remaining < COPY_CHUNK_SIZE ? static_cast<size_t>(remaining) : COPY_CHUNK_SIZE;
    // Written straight from the decode window when the chunk lies there
    // whole (most do: a window fill holds four), else gathered in the copy
    // buffer. The same chunks are written either way.
    const void* chunk = take_payload_bytes_in_place(n);
    if (chunk == nullptr) {
      read_payload_bytes(copy_buffer, n);
      chunk = copy_buffer;
    }
    if (fwrite(chunk, 1, n, stream) != n) fatal_unpack_error();
    remaining -= n;
  }
  if (flags & ENTRY_EXECUTABLE) make_executable(stream);
  if (fclose(stream) != 0) fatal_unpack_error();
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
