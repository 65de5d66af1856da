// The packing library. Everything here writes or reads the layout that the
// launcher accepts: program image, "QZV", one zstd frame, 8-byte trailer.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams; libzstd is linked statically
#include "packer/pack.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>

#include "payload/payload.h"

namespace quobix::packer {

// ---- Entry stream pieces ----------------------------------------------------

std::string le64(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string file_record_header(std::string_view name, uint8_t flags, uint64_t size) {
  std::string record(name);
  record += '\0';
  record += static_cast<char>(flags);
  record += le64(size);
  return record;
}

std::string file_record(std::string_view name, uint8_t flags, std::string_view data) {
  return file_record_header(name, flags, data.size()) + std::string(data);
}

std::string link_record(std::string_view name, std::string_view target, uint8_t flags) {
  std::string record(name);
  record += '\0';
  record += static_cast<char>(flags);
  record += target;
  record += '\0';
  return record;
}

std::string end_record() { return std::string(1, '\0'); }

// ---- Frames --------------------------------------------------------------------

namespace {

constexpr unsigned char ZSTD_FRAME_MAGIC[4] = {0x28, 0xB5, 0x2F, 0xFD};

// The window log a level would choose for input of unknown size, capped at
// the largest window the launcher's default decoder accepts.
int capped_window_log(int level) {
  int own = static_cast<int>(ZSTD_getCParams(level, ZSTD_CONTENTSIZE_UNKNOWN, 0).windowLog);
  return std::min(own, MAX_WINDOW_LOG);
}

std::string le_bytes(uint64_t value, size_t width) { return le64(value).substr(0, width); }

// Rebuilds a frame header with a dictionary ID and/or a content size field;
// the blocks and the checksum behind the header stay as they are, since
// neither depends on the header's fields.
std::string rewrite_frame_header(const std::string& frame, std::optional<uint64_t> content_size,
                                 uint32_t dictionary_id) {
  if (frame.size() < 6 || memcmp(frame.data(), ZSTD_FRAME_MAGIC, 4) != 0)
    throw std::runtime_error("not a zstd frame");
  const auto descriptor = static_cast<unsigned char>(frame[4]);
  const unsigned fcs_flag = descriptor >> 6;
  const bool single_segment = (descriptor >> 5) & 1;
  const unsigned dictionary_flag = descriptor & 3;
  static constexpr size_t DICTIONARY_WIDTH[4] = {0, 1, 2, 4};
  static constexpr size_t FCS_WIDTH[4] = {0, 2, 4, 8};
  size_t position = 5;
  std::string window_descriptor;
  if (!single_segment) window_descriptor = frame.substr(position++, 1);
  position += DICTIONARY_WIDTH[dictionary_flag];
  const size_t fcs_width = (fcs_flag == 0 && single_segment) ? 1 : FCS_WIDTH[fcs_flag];
  std::string fcs_field = frame.substr(position, fcs_width);
  unsigned new_fcs_flag = fcs_flag;
  position += fcs_width;

  if (content_size && fcs_width == 0) {
    // Without single-segment the 1-byte form does not exist; 2 bytes store value - 256.
    uint64_t value = *content_size;
    if (value >= 256 && value <= 65535 + 256) {
      new_fcs_flag = 1, fcs_field = le_bytes(value - 256, 2);
    } else if (value <= 0xFFFFFFFFu) {
      new_fcs_flag = 2, fcs_field = le_bytes(value, 4);
    } else {
      new_fcs_flag = 3, fcs_field = le_bytes(value, 8);
    }
  }
  unsigned new_dictionary_flag = dictionary_flag;
  std::string dictionary_field = frame.substr(single_segment ? 5 : 6, DICTIONARY_WIDTH[dictionary_flag]);
  if (dictionary_id != 0) {
    new_dictionary_flag = dictionary_id <= 0xFF ? 1 : dictionary_id <= 0xFFFF ? 2 : 3;
    dictionary_field = le_bytes(dictionary_id, DICTIONARY_WIDTH[new_dictionary_flag]);
  }
  std::string out(reinterpret_cast<const char*>(ZSTD_FRAME_MAGIC), 4);
  out += static_cast<char>((new_fcs_flag << 6) | (descriptor & 0x3C) | new_dictionary_flag);
  out += window_descriptor;
  out += dictionary_field;
  out += fcs_field;
  out.append(frame, position);
  return out;
}

void check(size_t result, const char* what) {
  if (ZSTD_isError(result))
    throw std::runtime_error(std::string(what) + ": " + ZSTD_getErrorName(result));
}

}  // namespace

std::string compress_frame(std::string_view content, const FrameOptions& options) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  ZSTD_CCtx* c = context.get();
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, options.level), "level");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, options.checksum ? 1 : 0), "checksum");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0), "content size");
  if (options.threads > 0) ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, options.threads);  // may be unsupported
  const bool exact_window = options.window_log != 0;
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog,
                               exact_window ? options.window_log : capped_window_log(options.level)),
        "window log");

  std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  if (exact_window) {
    // A known input size shrinks the window to fit it. Handing the input over
    // before announcing the end keeps the size unknown, so the header carries
    // exactly the window asked for; a content size is put in afterwards.
    check(ZSTD_compressStream2(c, &out, &in, ZSTD_e_continue), "compress");
    ZSTD_inBuffer none{nullptr, 0, 0};
    size_t left;
    do check(left = ZSTD_compressStream2(c, &out, &none, ZSTD_e_end), "compress");
    while (left != 0);
  } else {
    check(ZSTD_CCtx_setPledgedSrcSize(c, content.size()), "pledged size");
    size_t left;
    do check(left = ZSTD_compressStream2(c, &out, &in, ZSTD_e_end), "compress");
    while (left != 0);
  }
  frame.resize(out.pos);
  std::optional<uint64_t> content_size;
  if (exact_window && options.content_size) content_size = content.size();
  if (content_size || options.dictionary_id != 0)
    frame = rewrite_frame_header(frame, content_size, options.dictionary_id);
  return frame;
}

std::string attach(std::string_view frame) {
  std::string payload(reinterpret_cast<const char*>(PAYLOAD_MAGIC), PAYLOAD_MAGIC_SIZE);
  payload += frame;
  payload += le64(PAYLOAD_MAGIC_SIZE + frame.size());
  return payload;
}

std::string packed_image(std::string_view launcher, std::string_view frame) {
  return std::string(launcher) + attach(frame);
}

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7F || ch == '\\') {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\x%02x", ch);
      out += escape;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

// ---- Streaming frame writer -----------------------------------------------------

namespace {

std::string quoted(std::string_view text) { return "'" + printable(text) + "'"; }

std::string error_text(int code) { return strerror(code); }

void write_all(int fd, const void* data, size_t size, const std::string& output_name) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PackError("cannot write " + quoted(output_name) + ": " + error_text(errno));
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

FrameWriter::FrameWriter(int fd, std::string output_name, int level,
                         std::optional<uint64_t> pledged_size, int threads)
    : fd_(fd), output_name_(std::move(output_name)), out_(ZSTD_CStreamOutSize()) {
  if (level < 1 || level > ZSTD_maxCLevel())
    throw PackError("compression level " + std::to_string(level) + " is outside 1.." +
                    std::to_string(ZSTD_maxCLevel()));
  context_ = ZSTD_createCCtx();
  if (!context_) throw PackError("out of memory");
  ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  // The checksum lets the launcher's decoder catch a damaged payload.
  ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 1);
  // Set explicitly: the highest levels would otherwise pick a window above
  // what the launcher's decoder accepts. With a pledged size zstd shrinks it
  // further to fit small payloads, which keeps the launcher's memory small.
  ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, capped_window_log(level));
  // Not every libzstd is built with workers; the frame is valid either way,
  // and zstd's worker mode writes the same bytes whatever their number.
  if (threads > 0) ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, threads);
  if (pledged_size) ZSTD_CCtx_setPledgedSrcSize(context_, *pledged_size);
}

FrameWriter::~FrameWriter() { ZSTD_freeCCtx(context_); }

void FrameWriter::drain(ZSTD_inBuffer& input, ZSTD_EndDirective mode) {
  for (;;) {
    ZSTD_outBuffer output{out_.data(), out_.size(), 0};
    size_t left = ZSTD_compressStream2(context_, &output, &input, mode);
    if (ZSTD_isError(left))
      throw PackError(std::string("compression failed: ") + ZSTD_getErrorName(left));
    write_all(fd_, out_.data(), output.pos, output_name_);
    bytes_out_ += output.pos;
    if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) return;
  }
}

void FrameWriter::write(std::string_view bytes) {
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  bytes_in_ += bytes.size();
  drain(input, ZSTD_e_continue);
}

void FrameWriter::finish() {
  ZSTD_inBuffer none{nullptr, 0, 0};
  drain(none, ZSTD_e_end);
}

// ---- Scanning a tree --------------------------------------------------------------

namespace {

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

std::string join(const std::string& root, const std::string& name) {
  return name.empty() ? root : root + "/" + name;
}

void check_length(const std::string& name, std::string_view what, std::string_view value) {
  if (value.size() > MAX_NAME_LENGTH)
    throw PackError(std::string(what) + " longer than " + std::to_string(MAX_NAME_LENGTH) +
                    " bytes: " + quoted(name.substr(0, 80)) + (name.size() > 80 ? "..." : ""));
}

const char* special_kind(mode_t mode) {
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

struct Walker {
  const std::string& root;
  TreeScan& scan;

  void directory(const std::string& relative) {
    const std::string path = join(root, relative);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) throw PackError("cannot read directory " + quoted(path) + ": " + error_text(errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* item = readdir(dir.get())) {
      if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0) names.emplace_back(item->d_name);
      errno = 0;
    }
    if (errno != 0) throw PackError("cannot read directory " + quoted(path) + ": " + error_text(errno));
    dir.reset();
    const size_t before = scan.entries.size();
    for (const std::string& name : names) entry(relative.empty() ? name : relative + "/" + name);
    if (scan.entries.size() == before && !relative.empty() && !has_subdirectory_warning(relative))
      scan.empty_directories.push_back(relative);
  }

  // A directory holding only empty directories is reported through them.
  bool has_subdirectory_warning(const std::string& relative) const {
    const std::string prefix = relative + "/";
    return std::any_of(scan.empty_directories.begin(), scan.empty_directories.end(),
                       [&](const std::string& d) { return d.compare(0, prefix.size(), prefix) == 0; });
  }

  void entry(const std::string& relative) {
    const std::string path = join(root, relative);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      throw PackError("cannot examine " + quoted(path) + ": " + error_text(errno));
    if (S_ISDIR(st.st_mode)) {
      directory(relative);
      return;
    }
    check_length(relative, "name", relative);
    TreeEntry item;
    item.name = relative;
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(MAX_NAME_LENGTH + 2);
      ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0) throw PackError("cannot read link " + quoted(path) + ": " + error_text(errno));
      if (static_cast<size_t>(n) > MAX_NAME_LENGTH)
        throw PackError("link target longer than " + std::to_string(MAX_NAME_LENGTH) +
                        " bytes: " + quoted(relative));
      item.link = true;
      item.target.assign(target.data(), static_cast<size_t>(n));
      scan.stream_size += relative.size() + 1 + 1 + item.target.size() + 1;
    } else if (S_ISREG(st.st_mode)) {
      // Checked now rather than when the data is streamed, so a tree that
      // cannot be packed is refused before minutes of compression.
      if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0)
        throw PackError("cannot read " + quoted(path) + ": " + error_text(errno));
      item.executable = (st.st_mode & S_IXUSR) != 0;
      item.size = static_cast<uint64_t>(st.st_size);
      scan.stream_size += relative.size() + 1 + 1 + 8 + item.size;
    } else {
      throw PackError("cannot pack " + quoted(path) + ": it is a " + special_kind(st.st_mode));
    }
    scan.entries.push_back(std::move(item));
  }
};

}  // namespace

std::string main_program_name(const std::string& root, std::string_view main) {
  const std::string shown = quoted(main);
  if (main.empty()) throw PackError("--main is empty");
  if (main.front() == '/') throw PackError("--main " + shown + " must be relative to the packed directory");
  std::vector<std::string> parts = split_path(main);
  if (parts.empty()) throw PackError("--main " + shown + " names the packed directory itself");
  std::string name;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") throw PackError("--main " + shown + " leads outside the packed directory");
    name += (i ? "/" : "") + parts[i];
    struct stat st;
    if (lstat(join(root, name).c_str(), &st) != 0)
      throw PackError("--main " + shown + ": cannot examine " + quoted(join(root, name)) + ": " +
                      error_text(errno));
    const bool last = i + 1 == parts.size();
    // A link may resolve outside the tree, and it is packed as a link, not as a file.
    if (S_ISLNK(st.st_mode) && last) throw PackError("--main " + shown + " is a symbolic link, not a regular file");
    if (S_ISLNK(st.st_mode)) throw PackError("--main " + shown + " passes through the symbolic link " + quoted(name));
    if (!last && !S_ISDIR(st.st_mode)) throw PackError("--main " + shown + ": " + quoted(name) + " is not a directory");
    if (last && !S_ISREG(st.st_mode)) throw PackError("--main " + shown + " is not a regular file");
  }
  return name;
}

TreeScan scan_tree(const std::string& root, std::string_view main) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0)
    throw PackError("cannot open directory " + quoted(root) + ": " + error_text(errno));
  if (!S_ISDIR(st.st_mode)) throw PackError(quoted(root) + " is not a directory");
  const std::string main_name = main_program_name(root, main);
  TreeScan scan;
  Walker{root, scan}.directory("");
  // Sorted bytewise (char_traits<char> compares as unsigned char), so the same
  // tree always gives the same entry stream.
  std::sort(scan.entries.begin(), scan.entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  std::sort(scan.empty_directories.begin(), scan.empty_directories.end());
  auto main_entry = std::find_if(scan.entries.begin(), scan.entries.end(),
                                 [&](const TreeEntry& e) { return e.name == main_name; });
  if (main_entry == scan.entries.end() || main_entry->link)
    throw PackError("--main " + quoted(main) + " is not a regular file");
  main_entry->executable = true;  // the launcher executes it whatever its mode
  std::rotate(scan.entries.begin(), main_entry, main_entry + 1);
  scan.stream_size += 1;  // the end record
  return scan;
}

// ---- Packing ------------------------------------------------------------------------

namespace {

// Written only outside signal handlers; a handler reads it to remove the file.
char temporary_path[PATH_MAX + 1];
volatile sig_atomic_t temporary_path_set = 0;

// The temporary file beside the output: removed unless committed.
class TemporaryOutput {
 public:
  explicit TemporaryOutput(const std::string& output) : output_(output) {
    const size_t slash = output.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : output.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? output : output.substr(slash + 1);
    if (base.empty()) throw PackError("output " + quoted(output) + " names a directory");
    std::string pattern = (slash == std::string::npos ? "" : directory) + "." + base + ".XXXXXX";
    if (pattern.size() > PATH_MAX) throw PackError("output path too long: " + quoted(output));
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) throw PackError("cannot create a file beside " + quoted(output) + ": " + error_text(errno));
    path_ = pattern;
    memcpy(temporary_path, path_.c_str(), path_.size() + 1);
    temporary_path_set = 1;
  }
  ~TemporaryOutput() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlink(path_.c_str());
    temporary_path_set = 0;
  }
  int fd() const { return fd_; }
  void commit() {
    if (fchmod(fd_, 0755) != 0) throw PackError("cannot set the mode of " + quoted(path_) + ": " + error_text(errno));
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw PackError("cannot write " + quoted(output_) + ": " + error_text(errno));
    if (rename(path_.c_str(), output_.c_str()) != 0)
      throw PackError("cannot create " + quoted(output_) + ": " + error_text(errno));
    committed_ = true;
  }

 private:
  std::string output_, path_;
  int fd_ = -1;
  bool committed_ = false;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr size_t READ_CHUNK = 1 << 17;

int online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(std::min<long>(n, 64)) : 1;
}

}  // namespace

const char* temporary_output_path() { return temporary_path_set ? temporary_path : ""; }

PackResult pack_tree(const PackOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  if (options.level < 1 || options.level > ZSTD_maxCLevel())
    throw PackError("compression level " + std::to_string(options.level) + " is outside 1.." +
                    std::to_string(ZSTD_maxCLevel()));
  TreeScan scan = scan_tree(options.tree, options.main);
  if (options.warn) {
    for (const std::string& d : scan.empty_directories)
      options.warn("empty directory " + quoted(d) + " left out: the packed format cannot hold it");
  }
  LaunchSettings launch = options.launch;
  const std::optional<uint64_t> options_block =
      prepare_launch_options(launch, options.launcher, options.output, scan.entries.front().name);
  FileDescriptor launcher(open(options.launcher.c_str(), O_RDONLY | O_CLOEXEC));
  if (launcher.get() < 0)
    throw PackError("cannot read launcher " + quoted(options.launcher) + ": " + error_text(errno));

  TemporaryOutput output(options.output);
  std::vector<char> buffer(READ_CHUNK);
  for (;;) {
    ssize_t n = read(launcher.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PackError("cannot read launcher " + quoted(options.launcher) + ": " + error_text(errno));
    if (n == 0) break;
    write_all(output.fd(), buffer.data(), static_cast<size_t>(n), options.output);
  }
  write_all(output.fd(), PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE, options.output);

  PackProgress progress;
  progress.entries_total = scan.entries.size();
  progress.bytes_total = scan.stream_size;
  FrameWriter frame(output.fd(), options.output, options.level, scan.stream_size,
                    options.threads > 0 ? options.threads : online_processors());
  auto report = [&] {
    if (!options.progress) return;
    progress.bytes_in = frame.bytes_in();
    progress.bytes_out = frame.bytes_out();
    options.progress(progress);
  };
  for (const TreeEntry& entry : scan.entries) {
    const std::string path = join(options.tree, entry.name);
    if (entry.link) {
      frame.write(link_record(entry.name, entry.target));
    } else {
      FileDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (file.get() < 0) throw PackError("cannot read " + quoted(path) + ": " + error_text(errno));
      struct stat st;
      // The size goes into the stream ahead of the data and was pledged to
      // the compressor, so a file that changed since the scan cannot be packed.
      if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<uint64_t>(st.st_size) != entry.size)
        throw PackError(quoted(path) + " changed while packing");
      frame.write(file_record_header(entry.name, entry.executable ? ENTRY_EXECUTABLE : 0, entry.size));
      uint64_t left = entry.size;
      while (left > 0) {
        ssize_t n = read(file.get(), buffer.data(), std::min<uint64_t>(left, buffer.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw PackError("cannot read " + quoted(path) + ": " + error_text(errno));
        if (n == 0) throw PackError(quoted(path) + " changed while packing");
        frame.write(std::string_view(buffer.data(), static_cast<size_t>(n)));
        left -= static_cast<uint64_t>(n);
        report();
      }
    }
    ++progress.entries_done;
    report();
  }
  frame.write(end_record());
  frame.finish();
  const std::string trailer = le64(PAYLOAD_MAGIC_SIZE + frame.bytes_out());
  write_all(output.fd(), trailer.data(), trailer.size(), options.output);
  if (options_block) write_launch_options(output.fd(), *options_block, launch, options.output);
  output.commit();

  PackResult result;
  result.entries = scan.entries.size();
  result.bytes_in = frame.bytes_in();
  result.bytes_out = frame.bytes_out();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// ---- Listing ----------------------------------------------------------------------------

namespace {

constexpr char NOT_PACKED[] = "not a packed file (no attached payload found)";

// Hands out the decompressed entry stream in requested amounts, as the
// launcher's reader does, but reports trouble by throwing.
class StreamDecoder {
 public:
  explicit StreamDecoder(std::string_view frame)
      : context_(ZSTD_createDCtx()), window_(ZSTD_DStreamOutSize()), input_{frame.data(), frame.size(), 0} {
    if (!context_) throw PackError("out of memory");
  }
  ~StreamDecoder() { ZSTD_freeDCtx(context_); }
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  void read(void* destination, size_t n) {
    char* out = static_cast<char*>(destination);
    while (n > 0) {
      size_t k = std::min(n, pending());
      if (out) memcpy(out, window_.data() + position_, k), out += k;
      position_ += k;
      n -= k;
      if (n > 0) refill();
    }
  }
  void skip(uint64_t n) {
    while (n > 0) {
      if (pending() == 0) refill();
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, pending()));
      position_ += k;
      n -= k;
    }
  }
  // A NUL-terminated string of at most MAX_NAME_LENGTH bytes.
  std::string string(const char* what) {
    std::string text;
    for (;;) {
      char ch;
      read(&ch, 1);
      if (ch == '\0') return text;
      if (text.size() == MAX_NAME_LENGTH)
        throw PackError("entry " + std::to_string(entry_count + 1) + ": " + what + " longer than " +
                        std::to_string(MAX_NAME_LENGTH) + " bytes (the launcher would abort)");
      text += ch;
    }
  }
  uint64_t entry_count = 0;

 private:
  size_t pending() const { return filled_ - position_; }
  void refill() {
    for (;;) {
      if (input_.pos >= input_.size && !last_call_filled_) {
        throw PackError(frame_ended_ ? "the payload has no end record"
                                     : "the compressed payload is cut short");
      }
      ZSTD_outBuffer output{window_.data(), window_.size(), 0};
      size_t result = ZSTD_decompressStream(context_, &output, &input_);
      if (ZSTD_isError(result))
        throw PackError(std::string("the compressed payload is broken: ") + ZSTD_getErrorName(result));
      frame_ended_ = result == 0;
      last_call_filled_ = output.pos == output.size;
      filled_ = output.pos;
      position_ = 0;
      if (filled_ > 0) return;
    }
  }

  ZSTD_DCtx* context_;
  std::vector<char> window_;
  ZSTD_inBuffer input_;
  size_t filled_ = 0, position_ = 0;
  bool last_call_filled_ = false, frame_ended_ = false;
};

}  // namespace

ListSummary list_payload(std::string_view image, const std::function<void(const ListedEntry&)>& each) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
  const uint64_t size = image.size();
  const uint64_t payload_length = read_payload_trailer(bytes, size);
  if (!payload_header_is_valid(bytes, size, payload_length))
    throw PackError(NOT_PACKED);
  ListSummary summary;
  summary.frame_bytes = payload_length - PAYLOAD_MAGIC_SIZE;
  const size_t frame_start = static_cast<size_t>(size - PAYLOAD_TRAILER_SIZE - payload_length + PAYLOAD_MAGIC_SIZE);
  StreamDecoder decoder(image.substr(frame_start, static_cast<size_t>(summary.frame_bytes)));
  for (;;) {
    ListedEntry entry;
    entry.name = decoder.string("name");
    if (entry.name.empty()) return summary;  // the end record; anything behind it is never read
    decoder.read(&entry.flags, 1);
    if (entry.link()) {
      entry.target = decoder.string("link target");
      ++summary.links;
    } else {
      unsigned char size_field[8];
      decoder.read(size_field, sizeof(size_field));
      entry.size = read_le64(size_field);
      decoder.skip(entry.size);
      ++summary.files;
      summary.file_bytes += entry.size;
    }
    ++summary.entries;
    decoder.entry_count = summary.entries;
    if (each) each(entry);
  }
}

ListSummary list_packed_file(const std::string& path, const std::function<void(const ListedEntry&)>& each) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw PackError("cannot open " + quoted(path) + ": " + error_text(errno));
  struct stat st;
  if (fstat(file.get(), &st) != 0) throw PackError("cannot examine " + quoted(path) + ": " + error_text(errno));
  if (!S_ISREG(st.st_mode)) throw PackError(quoted(path) + " is not a regular file");
  if (st.st_size == 0) throw PackError(path + ": " + NOT_PACKED);
  const size_t size = static_cast<size_t>(st.st_size);
  void* address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (address == MAP_FAILED) throw PackError("cannot map " + quoted(path) + ": " + error_text(errno));
  std::unique_ptr<void, std::function<void(void*)>> mapping(address, [size](void* a) { munmap(a, size); });
  try {
    return list_payload(std::string_view(static_cast<const char*>(address), size), each);
  } catch (const PackError& error) {
    throw PackError(path + ": " + error.what());
  }
}

}  // namespace quobix::packer
