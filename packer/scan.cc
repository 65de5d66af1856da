// Scanning the tree to pack: what goes in, in which order, and how long the
// entry stream will be, before a single byte is compressed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "packer/pack.h"

namespace quobix::packer {

namespace {

// Empty parts and "." are dropped, so "./bin//tool" gives {"bin", "tool"}. ".." is kept for the
// caller to refuse. The loop runs while start equals the size, so a last part with no slash after
// it is taken.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// The empty relative name stands for the root itself, so no trailing slash is added.
std::string join(const std::string& root, const std::string& name) {
  return name.empty() ? root : root + "/" + name;
}

std::string error_text(int code) { return strerror(code); }

// name appears only in the message, cut to 80 bytes with "..." after it.
void check_length(const std::string& name, std::string_view what, std::string_view value) {
  if (value.size() > MAX_NAME_LENGTH)
    throw PackError(std::string(what) + " longer than " + std::to_string(MAX_NAME_LENGTH) +
                    " bytes: " + in_quotes(name.substr(0, 80)) + (name.size() > 80 ? "..." : ""));
}

const char* special_kind(mode_t mode) {
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

// The output file and its temporaries, which may lie inside the tree: an
// earlier output must not be packed into the new one, nor the leftover of a
// run that was killed before it could remove its temporary.
struct OutputFiles {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;                 // the output file, when it exists
  bool directory_known = false;
  dev_t directory_device = 0;
  ino_t directory_inode = 0;       // the directory it is written in
  std::string temporary_prefix;    // "." + its name + ".", then six characters

  // With an empty output name, exists and directory_known stay false. is_temporary would then
  // match any six-byte name, which is why directory() consults it only where holds_temporaries is
  // true.
  explicit OutputFiles(const std::string& output) {
    if (output.empty()) return;
    struct stat st;
    if (stat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      exists = true, device = st.st_dev, inode = st.st_ino;
    const size_t slash = output.rfind('/');
    // The trailing slash is kept, so "out/app" stats "out/" and "/app" stats "/". A bare name
    // stats ".".
    const std::string directory = slash == std::string::npos ? "." : output.substr(0, slash + 1);
    if (stat(directory.c_str(), &st) == 0)
      directory_known = true, directory_device = st.st_dev, directory_inode = st.st_ino;
    // For "out/app" the prefix is ".app.", which matches ".app." followed by six characters.
    temporary_prefix = "." + output.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  }
  // Device and inode identify the file whatever path reaches it, so another hard link to the
  // output is skipped too.
  bool is_output(const struct stat& st) const {
    return exists && st.st_dev == device && st.st_ino == inode;
  }
  bool holds_temporaries(const struct stat& directory) const {
    return directory_known && directory.st_dev == directory_device && directory.st_ino == directory_inode;
  }
  bool is_temporary(std::string_view base) const {
    // Exactly six characters must follow the prefix, so ".app.tmp" and ".app.backup1" are packed.
    return base.size() == temporary_prefix.size() + 6 && base.substr(0, temporary_prefix.size()) == temporary_prefix;
  }
};

struct Walker {
  const std::string& root;
  const ScanOptions& options;
  const OutputFiles& output;
  TreeScan& scan;

  bool is_excluded(const std::string& relative) const {
    return std::any_of(options.exclude.begin(), options.exclude.end(),
                       [&](const std::string& pattern) { return excluded(pattern, relative); });
  }

  void directory(const std::string& relative) {
    const std::string path = join(root, relative);
    // The unique_ptr closes the handle on every throw path.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) throw PackError("cannot read directory " + in_quotes(path) + ": " + error_text(errno));
    struct stat self;
    // fstat on the open handle checks the very directory being listed.
    const bool holds_temporaries = fstat(dirfd(dir.get()), &self) == 0 && output.holds_temporaries(self);
    std::vector<std::string> names;
    // readlink's counterpart readdir returns null both at the end and on error. Resetting errno
    // before each call is the only way to tell the two apart.
    errno = 0;
    while (dirent* item = readdir(dir.get())) {
      if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0) names.emplace_back(item->d_name);
      errno = 0;
    }
    if (errno != 0) throw PackError("cannot read directory " + in_quotes(path) + ": " + error_text(errno));
    // The handle is closed before recursing, so open descriptors do not grow with the depth of the
    // tree.
    dir.reset();
    const size_t before = scan.entries.size();
    for (const std::string& name : names) {
      const std::string child = relative.empty() ? name : relative + "/" + name;
      // An excluded directory is never entered, so nothing under it is scanned.
      if (is_excluded(child)) continue;
      // Temporaries are skipped only in the output's own directory; a name of that shape anywhere
      // else is packed.
      if (holds_temporaries && output.is_temporary(name)) {
        scan.skipped_outputs.push_back(child);
        continue;
      }
      entry(child);
    }
    // The count covers entries added at any depth during this call. A directory left with none,
    // after exclusions and skipped outputs, joins empty_directories. The root is never recorded.
    if (scan.entries.size() == before && !relative.empty() && !has_subdirectory_warning(relative))
      scan.empty_directories.push_back(relative);
  }

  // A directory holding only empty directories is reported through them.
  bool has_subdirectory_warning(const std::string& relative) const {
    const std::string prefix = relative + "/";
    // The slash in the prefix keeps "ab/x" from counting as lying under "a".
    return std::any_of(scan.empty_directories.begin(), scan.empty_directories.end(),
                       [&](const std::string& d) { return d.compare(0, prefix.size(), prefix) == 0; });
  }

  void entry(const std::string& relative) {
    const std::string path = join(root, relative);
    struct stat st;
    // lstat does not follow links. A symbolic link is recorded as a link, and a link to a
    // directory is never descended.
    if (lstat(path.c_str(), &st) != 0)
      throw PackError("cannot examine " + in_quotes(path) + ": " + error_text(errno));
    if (S_ISDIR(st.st_mode)) {
      directory(relative);
      return;
    }
    if (S_ISREG(st.st_mode) && output.is_output(st)) {
      scan.skipped_outputs.push_back(relative);
      return;
    }
    check_length(relative, "name", relative);
    TreeEntry item;
    item.name = relative;
    if (S_ISLNK(st.st_mode)) {
      // readlink adds no NUL and cuts silently. Two spare bytes let a result longer than
      // MAX_NAME_LENGTH show that a target is too long.
      std::vector<char> target(MAX_NAME_LENGTH + 2);
      ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0) throw PackError("cannot read link " + in_quotes(path) + ": " + error_text(errno));
      if (static_cast<size_t>(n) > MAX_NAME_LENGTH)
        throw PackError("link target longer than " + std::to_string(MAX_NAME_LENGTH) +
                        " bytes: " + in_quotes(relative));
      item.link = true;
      item.target.assign(target.data(), static_cast<size_t>(n));
      // Name, NUL, flag byte, target and NUL, as link_record writes them. Name "lib/a" with target
      // "b.so" adds 5+1+1+4+1 = 12.
      scan.stream_size += relative.size() + 1 + 1 + item.target.size() + 1;
    } else if (S_ISREG(st.st_mode)) {
      // Checked now rather than when the data is streamed, so a tree that
      // cannot be packed is refused before minutes of compression.
      if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0)
        throw PackError("cannot read " + in_quotes(path) + ": " + error_text(errno));
      // Only the owner's execute bit counts here; scan_tree sets it for the main program anyway.
      item.executable = (st.st_mode & S_IXUSR) != 0;
      item.size = static_cast<uint64_t>(st.st_size);
      // Name, NUL, flag byte, 8-byte size and data, as file_record writes them. "run.sh" holding
      // 100 bytes adds 6+1+1+8+100 = 116. The size is the one lstat gave now.
      scan.stream_size += relative.size() + 1 + 1 + 8 + item.size;
    } else {
      throw PackError("cannot pack " + in_quotes(path) + ": it is a " + special_kind(st.st_mode));
    }
    scan.entries.push_back(std::move(item));
  }
};

}  // namespace

bool excluded(std::string_view pattern, const std::string& name) {
  const std::string glob(pattern);
  if (glob.find('/') != std::string::npos) return fnmatch(glob.c_str(), name.c_str(), FNM_PATHNAME) == 0;
  const size_t slash = name.rfind('/');
  return fnmatch(glob.c_str(), name.c_str() + (slash == std::string::npos ? 0 : slash + 1), 0) == 0;
}

std::string main_program_name(const std::string& root, std::string_view main) {
  const std::string shown = in_quotes(main);
  if (main.empty()) throw PackError("--main is empty");
  if (main.front() == '/') throw PackError("--main " + shown + " must be relative to the packed directory");
  std::vector<std::string> parts = split_path(main);
  if (parts.empty()) throw PackError("--main " + shown + " names the packed directory itself");
  std::string name;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") throw PackError("--main " + shown + " leads outside the packed directory");
    // The name is rebuilt from the split parts, so "./bin//tool" comes back as "bin/tool", the
    // form that entry names take.
    name += (i ? "/" : "") + parts[i];
    struct stat st;
    // Each prefix is checked with lstat in turn, so a link anywhere along the path is caught
    // instead of followed.
    if (lstat(join(root, name).c_str(), &st) != 0)
      throw PackError("--main " + shown + ": cannot examine " + in_quotes(join(root, name)) + ": " +
                      error_text(errno));
    const bool last = i + 1 == parts.size();
    // A link may resolve outside the tree, and it is packed as a link, not as a file.
    if (S_ISLNK(st.st_mode) && last) throw PackError("--main " + shown + " is a symbolic link, not a regular file");
    if (S_ISLNK(st.st_mode)) throw PackError("--main " + shown + " passes through the symbolic link " + in_quotes(name));
    if (!last && !S_ISDIR(st.st_mode)) throw PackError("--main " + shown + ": " + in_quotes(name) + " is not a directory");
    if (last && !S_ISREG(st.st_mode)) throw PackError("--main " + shown + " is not a regular file");
  }
  return name;
}

TreeScan scan_tree(const std::string& root, std::string_view main, const ScanOptions& options) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0)
    throw PackError("cannot open directory " + in_quotes(root) + ": " + error_text(errno));
  if (!S_ISDIR(st.st_mode)) throw PackError(in_quotes(root) + " is not a directory");
  const std::string main_name = main_program_name(root, main);
  const std::vector<std::string> parts = split_path(main_name);
  std::string prefix;
  // Every leading directory is tested too, because an excluded directory is never entered. With
  // --exclude "bin", the main "bin/tool" would be lost even though "tool" matches nothing.
  for (const std::string& part : parts) {
    prefix += (prefix.empty() ? "" : "/") + part;
    for (const std::string& pattern : options.exclude)
      if (excluded(pattern, prefix))
        throw PackError("--main " + in_quotes(main) + " is left out by --exclude " + in_quotes(pattern));
  }
  TreeScan scan;
  const OutputFiles output(options.output);
  if (output.exists && stat(join(root, main_name).c_str(), &st) == 0 && output.is_output(st))
    throw PackError("--main " + in_quotes(main) + " is the output file");
  // The walk starts from the empty relative name, which is the root.
  Walker{root, options, output, scan}.directory("");
  // Sorted bytewise (char_traits<char> compares as unsigned char), so the same
  // tree always gives the same entry stream.
  std::sort(scan.entries.begin(), scan.entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  // Sorted so the reports list names in the same order on every run.
  std::sort(scan.empty_directories.begin(), scan.empty_directories.end());
  std::sort(scan.skipped_outputs.begin(), scan.skipped_outputs.end());
  auto main_entry = std::find_if(scan.entries.begin(), scan.entries.end(),
                                 [&](const TreeEntry& e) { return e.name == main_name; });
  // The main program can still be missing, for instance when its name has the shape of an output
  // temporary in the output's directory.
  if (main_entry == scan.entries.end() || main_entry->link)
    throw PackError("--main " + in_quotes(main) + " is not a regular file");
  main_entry->executable = true;  // the launcher executes it whatever its mode
  // The main entry goes to the front and those before it shift up one place, so the rest stay
  // sorted: [a, b, main, c] becomes [main, a, b, c].
  std::rotate(scan.entries.begin(), main_entry, main_entry + 1);
  scan.stream_size += 1;  // the end record
  return scan;
}

}  // namespace quobix::packer
