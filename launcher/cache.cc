// The cache mode: the tree is unpacked once per user and content into
// {CACHE_DIR}/quobix/NAME-KEY, and every later start execs the main program
// from there in place, without decoding or even mapping the payload.
//
// Trust: {CACHE_DIR}/quobix and the entry must be directories owned by the
// effective user that nobody else may write; they are checked without
// following a final link and then used only through descriptors opened with
// O_NOFOLLOW, so a directory another user swaps for a link after the check is
// never followed. Anything else is neither used nor removed.
//
// Races: a running program holds a shared flock on its entry through a
// descriptor it inherits; the launcher takes that lock before it checks the
// entry, and the clean-up removes an entry only when it gets the exclusive
// lock without waiting, renaming it out of the way first. So an entry is never
// removed under a program, and a start that finds its entry renamed or removed
// once it holds the lock treats it as missing. A first start unpacks into a
// fresh sibling NAME-KEY.tmp-PID-TIME, flushes it and renames it into place:
// nothing half-written ever carries the final name.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "fs/fs.h"
#include "launcher/launcher.h"

extern char** environ;

namespace quobix {
namespace {

constexpr char TEMPORARY_INFIX[] = ".tmp-";
constexpr size_t KEY_HEX_LENGTH = 2 * OPTIONS_KEY_SIZE;

char cache_root[PATH_BUFFER_SIZE];    // {CACHE_DIR}/quobix
char entry_path[PATH_BUFFER_SIZE];    // cache_root "/" NAME-KEY: the program's {APP_DIR}
char program_path[PATH_BUFFER_SIZE];  // entry_path "/" main program name
char entry_name_text[CACHE_NAME_MAX + 1 + KEY_HEX_LENGTH + 1];  // NAME-KEY
char temporary_name[PATH_BUFFER_SIZE];  // NAME-KEY.tmp-PID-TIME
int root_descriptor = -1;               // cache_root, checked
bool first_start = false;

void warn(const char* path, const char* reason) { fprintf(stderr, message::CACHE_WARNING_FORMAT, path, reason); }

// null when `status` is a directory only the effective user can change, else why not.
const char* distrust_reason(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(status.st_mode)) return "it is not a directory";
  if (status.st_uid != geteuid()) return "it is owned by another user";
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "it is writable by group or others";
  return nullptr;
}

enum class Opened { OK, MISSING, REFUSED };

// Opens parent/name as a checked directory: lstat first (never following a
// final link), then open with O_NOFOLLOW and the same check on the descriptor,
// which must be the file the lstat saw. REFUSED has printed the warning.
Opened open_checked_directory(int parent, const char* name, const char* path, int flags, int* descriptor) {
  struct stat seen;
  if (fstatat(parent, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Opened::MISSING;
    warn(path, strerror(errno));
    return Opened::REFUSED;
  }
  if (const char* reason = distrust_reason(seen)) {
    warn(path, reason);
    return Opened::REFUSED;
  }
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | flags);
  if (fd < 0) {
    if (errno == ENOENT) return Opened::MISSING;
    warn(path, errno == ELOOP || errno == ENOTDIR ? "it was replaced while being checked" : strerror(errno));
    return Opened::REFUSED;
  }
  struct stat opened;
  const char* reason = fstat(fd, &opened) != 0 ? strerror(errno) : distrust_reason(opened);
  if (reason == nullptr && (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)) {
    reason = "it was replaced while being checked";
  }
  if (reason != nullptr) {
    close(fd);
    warn(path, reason);
    return Opened::REFUSED;
  }
  *descriptor = fd;
  return Opened::OK;
}

// true when every directory of `path` (absolute, without links) can be
// changed only by the effective user or root: then exec by that path reaches
// the file the descriptors checked. A sticky directory counts, since others
// cannot rename or remove what they do not own there.
bool path_is_private(const char* path) {
  char prefix[PATH_BUFFER_SIZE];
  copy_string_bounded(prefix, path, PATH_BUFFER_SIZE);
  size_t length = strlen(prefix);
  for (size_t end = 1; end <= length; ++end) {  // "/", then "/a", "/a/b", ...
    if (end != length && prefix[end] != '/') continue;
    char kept = prefix[end];
    prefix[end] = '\0';
    struct stat status;
    bool private_directory = lstat(prefix, &status) == 0 && S_ISDIR(status.st_mode) &&
                             (status.st_uid == geteuid() || status.st_uid == 0) &&
                             ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0);
    prefix[end] = kept;
    if (!private_directory) return false;
  }
  return true;
}

// The checked cache root's real path, as the kernel names the descriptor.
bool root_real_path(char* path) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", root_descriptor);
  ssize_t n = readlink(link, path, PATH_BUFFER_SIZE - 1);
  if (n <= 0 || n >= static_cast<ssize_t>(PATH_BUFFER_SIZE) - 1 || path[0] != '/') return false;
  path[n] = '\0';
  return true;
}

// Opens and checks {CACHE_DIR}/quobix, creating it (and {CACHE_DIR}) mode 0700
// when missing. false: warned, the run falls back.
bool open_cache_root() {
  char cache_directory[PATH_BUFFER_SIZE];
  if (!expand_path_template(cache_directory, "{CACHE_DIR}", PATH_BUFFER_SIZE) || cache_directory[0] != '/') {
    warn("{CACHE_DIR}", "no absolute cache directory (set XDG_CACHE_HOME or HOME)");
    return false;
  }
  copy_string_bounded(cache_root, cache_directory, PATH_BUFFER_SIZE);
  append_string_bounded(cache_root, "/quobix", PATH_BUFFER_SIZE);
  ensure_parent_directories(cache_root);
  int parent = open(cache_directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    warn(cache_directory, strerror(errno));
    return false;
  }
  if (mkdirat(parent, "quobix", 0700) != 0 && errno != EEXIST) {
    warn(cache_root, strerror(errno));
    close(parent);
    return false;
  }
  Opened opened = open_checked_directory(parent, "quobix", cache_root, O_CLOEXEC, &root_descriptor);
  close(parent);
  if (opened == Opened::MISSING) warn(cache_root, "it was removed while being checked");
  if (opened != Opened::OK) return false;
  char real_path[PATH_BUFFER_SIZE];
  if (!root_real_path(real_path) || !path_is_private(real_path)) {
    warn(cache_root, "a directory on its path can be changed by another user");
    close(root_descriptor);
    return false;
  }
  copy_string_bounded(cache_root, real_path, PATH_BUFFER_SIZE);
  return true;
}

void name_entry() {
  static const char HEX[] = "0123456789abcdef";
  const LaunchOptions& launch = launch_options();
  copy_string_bounded(entry_name_text, launch.cache_name, sizeof(entry_name_text));
  append_char_bounded(entry_name_text, '-', sizeof(entry_name_text));
  for (size_t i = 0; i < OPTIONS_KEY_SIZE; ++i) {
    append_char_bounded(entry_name_text, HEX[launch.cache_key[i] >> 4], sizeof(entry_name_text));
    append_char_bounded(entry_name_text, HEX[launch.cache_key[i] & 15], sizeof(entry_name_text));
  }
  copy_string_bounded(entry_path, cache_root, PATH_BUFFER_SIZE);
  append_string_bounded(entry_path, "/", PATH_BUFFER_SIZE);
  append_string_bounded(entry_path, entry_name_text, PATH_BUFFER_SIZE);
  copy_string_bounded(program_path, entry_path, PATH_BUFFER_SIZE);
  append_string_bounded(program_path, "/", PATH_BUFFER_SIZE);
  append_string_bounded(program_path, launch.main_name, PATH_BUFFER_SIZE);
}

// NAME-KEY.tmp-PID-TIME, with `suffix` appended: a name no other run can pick.
void name_temporary(char* name, const char* base, const char* suffix) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  char tail[96];
  snprintf(tail, sizeof(tail), "%s%ld-%ld_%ld%s", TEMPORARY_INFIX, static_cast<long>(getpid()),
           static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec), suffix);
  copy_string_bounded(name, base, PATH_BUFFER_SIZE);
  append_string_bounded(name, tail, PATH_BUFFER_SIZE);
}

// true when `name` in the cache root is still the directory open as `fd`:
// not renamed aside nor removed by a clean-up before the lock was ours.
bool still_named(const char* name, int fd) {
  struct stat named, opened;
  return fstatat(root_descriptor, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Removes root/name, a directory this run holds exclusively.
void remove_cache_directory(const char* name) {
  char path[PATH_BUFFER_SIZE];
  copy_string_bounded(path, cache_root, PATH_BUFFER_SIZE);
  append_string_bounded(path, "/", PATH_BUFFER_SIZE);
  append_string_bounded(path, name, PATH_BUFFER_SIZE);
  remove_directory_tree(path);
}

// Execs the main program of the entry open as `entry`, whose shared lock the
// program inherits with the descriptor. Returns only when exec failed.
[[noreturn]] void exec_in_place(int entry, char** argv) {
  publish_environment(argv[0]);
  char** arguments = build_child_arguments(argv, entry_path, program_path);
  restore_inherited_signal_state();
  syscall(SYS_execveat, entry, launch_options().main_name, arguments, environ, 0);
  // Emulators (qemu-user for other machines) may not offer execveat; the
  // path form reaches the same file, since only this user or root can
  // change a directory on the way (path_is_private).
  if (errno == ENOSYS) execv(program_path, arguments);
  fatal_exec_error(errno, entry_path, "XDG_CACHE_HOME");
}

// An entry whose main program is missing cannot run; this run unpacks it
// anew. It is renamed aside and removed when nobody uses it; false when
// somebody does (then the cache is not used).
bool discard_damaged_entry(int entry) {
  if (flock(entry, LOCK_EX | LOCK_NB) != 0) return false;
  char aside[PATH_BUFFER_SIZE];
  name_temporary(aside, entry_name_text, "-damaged");
  bool renamed = renameat(root_descriptor, entry_name_text, root_descriptor, aside) == 0;
  if (renamed) remove_cache_directory(aside);
  return renamed;
}

enum class Entry { MISSING, REFUSED };

// Opens, locks and checks the entry and execs from it when it is whole;
// returns only when it is missing (or was discarded) or refused (warned).
Entry start_from_entry(char** argv) {
  // A clean-up may rename an entry away between the open and the lock; the
  // next try then finds the name free or taken by a newer installation.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int entry = -1;
    switch (open_checked_directory(root_descriptor, entry_name_text, entry_path, 0, &entry)) {
      case Opened::MISSING: return Entry::MISSING;
      case Opened::REFUSED: return Entry::REFUSED;
      case Opened::OK: break;
    }
    // Not close-on-exec: the program keeps the descriptor, and with it the lock.
    while (flock(entry, LOCK_SH) != 0 && errno == EINTR) {
    }
    if (!still_named(entry_name_text, entry)) {
      close(entry);
      continue;
    }
    struct stat status;
    if (fstatat(entry, launch_options().main_name, &status, 0) == 0) exec_in_place(entry, argv);
    bool discarded = discard_damaged_entry(entry);
    close(entry);
    if (!discarded) {
      warn(entry_path, "its main program is missing and it is in use");
      return Entry::REFUSED;
    }
    return Entry::MISSING;
  }
  warn(entry_path, "it keeps being replaced");
  return Entry::REFUSED;
}

bool is_hex_key(const char* text) {
  for (size_t i = 0; i < KEY_HEX_LENGTH; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A leftover's creator is alive when the pid in its name runs: its extraction
// may still be going on. A pid reused since only delays the removal.
bool creator_is_alive(const char* temporary_suffix) {
  char* end = nullptr;
  long pid = strtol(temporary_suffix, &end, 10);
  if (end == temporary_suffix || pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes older entries of the same name (NAME- and exactly 32 hex digits)
// and leftover NAME-<32 hex>.tmp-* directories, each only when its exclusive
// lock is free at once: nothing in use and nothing of another name.
void remove_other_entries() {
  const char* name = launch_options().cache_name;
  size_t name_length = strlen(name);
  int listing = dup(root_descriptor);
  DIR* directory = listing >= 0 ? fdopendir(listing) : nullptr;
  if (directory == nullptr) {
    if (listing >= 0) close(listing);
    return;
  }
  while (struct dirent* item = readdir(directory)) {
    const char* found = item->d_name;
    if (strncmp(found, name, name_length) != 0 || found[name_length] != '-') continue;
    const char* key = found + name_length + 1;
    if (strlen(key) < KEY_HEX_LENGTH || !is_hex_key(key)) continue;
    const char* rest = key + KEY_HEX_LENGTH;
    bool leftover = strncmp(rest, TEMPORARY_INFIX, sizeof(TEMPORARY_INFIX) - 1) == 0;
    if (!leftover && (rest[0] != '\0' || strcmp(found, entry_name_text) == 0)) continue;
    if (leftover && creator_is_alive(rest + sizeof(TEMPORARY_INFIX) - 1)) continue;
    int fd = openat(root_descriptor, found, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status;
    if (fstat(fd, &status) == 0 && distrust_reason(status) == nullptr && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (leftover) {
        remove_cache_directory(found);
      } else {
        // Out of the way first: a half-removed entry must not keep its name.
        char aside[PATH_BUFFER_SIZE];
        name_temporary(aside, found, "-old");
        if (renameat(root_descriptor, found, root_descriptor, aside) == 0) remove_cache_directory(aside);
      }
    }
    close(fd);
  }
  closedir(directory);
}

// A failure of the first start: the own copy goes, then the run ends.
[[noreturn]] void fail_install(int error) {
  remove_target_directory();
  fatal_errno_error(message::CACHE_INSTALL, error);
}

}  // namespace

bool cache_mode_requested() { return launch_options().cache; }

bool cache_first_start() { return first_start; }

void run_from_cache_or_fall_back(char** argv) {
  if (!open_cache_root()) return;
  name_entry();
  if (start_from_entry(argv) == Entry::REFUSED) {
    close(root_descriptor);
    return;
  }
  name_temporary(temporary_name, entry_name_text, "");
  copy_string_bounded(target_directory, cache_root, PATH_BUFFER_SIZE);
  append_string_bounded(target_directory, "/", PATH_BUFFER_SIZE);
  append_string_bounded(target_directory, temporary_name, PATH_BUFFER_SIZE);
  first_start = true;
}

void install_into_cache_and_exec(char** argv) {
  int tree = open(target_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (tree < 0) fail_install(errno);
  // One flush of the file system beats an fsync per file by far on trees of
  // many files, and the rename below must not reach the disk before the data.
  if (syncfs(tree) != 0) fail_install(errno);
  // Locked before it carries the final name, so no clean-up can take it.
  flock(tree, LOCK_SH);
  if (renameat(root_descriptor, temporary_name, root_descriptor, entry_name_text) == 0) {
    // The tree is the installed entry now: no failure from here removes it.
    set_fatal_cleanup(nullptr);
    remove_other_entries();
    exec_in_place(tree, argv);
  }
  int rename_error = errno;
  close(tree);
  remove_target_directory();
  if (rename_error != EEXIST && rename_error != ENOTEMPTY) fail_install(rename_error);
  // Another first start won: run from its entry.
  start_from_entry(argv);
  fail_install(rename_error);  // it went again, or is refused (warned)
}

}  // namespace quobix
