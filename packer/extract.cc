// Unpacking a packed file into a directory without running it. Every entry
// is placed through directory descriptors opened with O_NOFOLLOW from the
// destination down, so no name and no link unpacked before can lead a write
// outside the destination.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "packer/pack.h"
#include "payload/payload.h"

namespace quobix::packer {

namespace {

std::string error_text(int code) { return strerror(code); }

// The destination must be new or empty: unpacking never mixes with files
// that were there before, and a failure can remove everything it made.
bool prepare_destination(const std::string& directory) {
  if (mkdir(directory.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) throw PackError("cannot create " + in_quotes(directory) + ": " + error_text(errno));
  struct stat st;
  if (lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw PackError(in_quotes(directory) + " exists and is not a directory");
  DIR* dir = opendir(directory.c_str());
  if (!dir) throw PackError("cannot read directory " + in_quotes(directory) + ": " + error_text(errno));
  bool empty = true;
  while (dirent* item = readdir(dir))
    if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0) empty = false;
  closedir(dir);
  if (!empty) throw PackError(in_quotes(directory) + " is not empty");
  return false;
}

class Unpacker {
 public:
  explicit Unpacker(const std::string& directory) : directory_(directory) {
    root_.reset(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_.get() < 0) throw PackError("cannot open " + in_quotes(directory) + ": " + error_text(errno));
  }

  void entry(const ListedEntry& entry) {
    finish_file();
    ++number_;
    name_ = entry.name;
    std::string base;
    Descriptor parent(parent_directory(entry.name, base));
    if (entry.link()) {
      unlink_if_not_directory(parent.get(), base);
      if (symlinkat(entry.target.c_str(), parent.get(), base.c_str()) != 0) fail("cannot create the link", errno);
      return;
    }
    // A file replaces a link of the same name instead of writing through it.
    struct stat st;
    if (fstatat(parent.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      unlinkat(parent.get(), base.c_str(), 0);
    const mode_t mode = (entry.flags & ENTRY_EXECUTABLE) ? 0777 : 0666;
    file_.reset(openat(parent.get(), base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file_.get() < 0) fail("cannot create the file", errno);
  }

  void data(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(file_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write", errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  void finish_file() {
    if (file_.get() < 0) return;
    if (close(file_.release()) != 0) fail("cannot write", errno);
  }

 private:
  [[noreturn]] void fail(const std::string& what, int code) const {
    throw PackError("entry " + std::to_string(number_) + " " + in_quotes(name_) + ": " + what +
                    (code ? ": " + error_text(code) : ""));
  }

  // The directory that holds `name`'s last component, made where missing,
  // each step opened without following a link.
  int parent_directory(const std::string& name, std::string& base) {
    Descriptor current(dup(root_.get()));
    if (current.get() < 0) fail("cannot open the destination", errno);
    size_t start = 0;
    for (;;) {
      const size_t slash = name.find('/', start);
      std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (slash == std::string::npos) {
        if (part.empty() || part == ".") fail("the name does not end in a file name", 0);
        base = part;
        return current.release();
      }
      start = slash + 1;
      if (part.empty() || part == ".") continue;
      if (mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create a directory", errno);
      int next = openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
        fail("the name leads through " + in_quotes(name.substr(0, slash)) + ", which is not a directory", 0);
      if (next < 0) fail("cannot open a directory", errno);
      current.reset(next);
    }
  }

  void unlink_if_not_directory(int parent, const std::string& base) {
    struct stat st;
    if (fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      unlinkat(parent, base.c_str(), 0);
  }

  std::string directory_;
  Descriptor root_, file_;
  uint64_t number_ = 0;
  std::string name_;
};

// Removes what an unpacking made: the directory itself when it made it,
// else only its contents (it was empty before). Links are removed, never followed.
void remove_unpacked(const std::string& directory, bool created) {
  std::error_code ignored;
  if (created) {
    std::filesystem::remove_all(directory, ignored);
    return;
  }
  for (const auto& item : std::filesystem::directory_iterator(directory, ignored))
    std::filesystem::remove_all(item.path(), ignored);
}

}  // namespace

ListSummary extract_packed_file(const std::string& path, const std::string& directory) {
  // The file is read and checked before anything is made.
  int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) throw PackError("cannot open " + in_quotes(path) + ": " + error_text(errno));
  close(probe);
  const bool created = prepare_destination(directory);
  try {
    Unpacker unpacker(directory);
    PayloadVisitor visitor;
    visitor.entry = [&](const ListedEntry& entry) { unpacker.entry(entry); };
    visitor.data = [&](std::string_view bytes) { unpacker.data(bytes); };
    ListSummary summary = read_packed_file(path, visitor, Check::FULL);
    unpacker.finish_file();
    return summary;
  } catch (...) {
    remove_unpacked(directory, created);
    throw;
  }
}

}  // namespace quobix::packer
