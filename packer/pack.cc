// The pack sequence: check the launcher, scan the tree, write the launcher's
// copy and the payload to a temporary file beside the output, rename it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "packer/pack.h"
#include "payload/payload.h"

namespace quobix::packer {

namespace {

std::string error_text(int code) { return strerror(code); }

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
    if (base.empty()) throw PackError("output " + in_quotes(output) + " names a directory");
    // The name scan_tree recognises as an earlier run's leftover.
    std::string pattern = (slash == std::string::npos ? "" : directory) + "." + base + ".XXXXXX";
    if (pattern.size() > PATH_MAX) throw PackError("output path too long: " + in_quotes(output));
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) throw PackError("cannot create a file beside " + in_quotes(output) + ": " + error_text(errno));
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
    if (fchmod(fd_, 0755) != 0) throw PackError("cannot set the mode of " + in_quotes(path_) + ": " + error_text(errno));
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw PackError("cannot write " + in_quotes(output_) + ": " + error_text(errno));
    if (rename(path_.c_str(), output_.c_str()) != 0)
      throw PackError("cannot create " + in_quotes(output_) + ": " + error_text(errno));
    committed_ = true;
  }

 private:
  std::string output_, path_;
  int fd_ = -1;
  bool committed_ = false;
};

constexpr size_t READ_CHUNK = 1 << 17;

// The first bytes of the main program, enough for its ELF header or "#!".
std::string head_of(const std::string& path) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string head(4096, '\0');
  ssize_t n = file.get() < 0 ? -1 : pread(file.get(), head.data(), head.size(), 0);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

// Streams every entry of the scan into the frame.
void write_entries(const PackOptions& options, const TreeScan& scan, FrameWriter& frame) {
  PackProgress progress;
  progress.entries_total = scan.entries.size();
  progress.bytes_total = scan.stream_size;
  auto report = [&] {
    if (!options.progress) return;
    progress.bytes_in = frame.bytes_in();
    progress.bytes_out = frame.bytes_out();
    options.progress(progress);
  };
  std::vector<char> buffer(READ_CHUNK);
  for (const TreeEntry& entry : scan.entries) {
    const std::string path = options.tree + "/" + entry.name;
    if (entry.link) {
      frame.write(link_record(entry.name, entry.target));
    } else {
      Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (file.get() < 0) throw PackError("cannot read " + in_quotes(path) + ": " + error_text(errno));
      struct stat st;
      // The size goes into the stream ahead of the data and was pledged to
      // the compressor, so a file that changed since the scan cannot be packed.
      if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<uint64_t>(st.st_size) != entry.size)
        throw PackError(in_quotes(path) + " changed while packing");
      frame.write(file_record_header(entry.name, entry.executable ? ENTRY_EXECUTABLE : 0, entry.size));
      uint64_t left = entry.size;
      while (left > 0) {
        ssize_t n = read(file.get(), buffer.data(), std::min<uint64_t>(left, buffer.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw PackError("cannot read " + in_quotes(path) + ": " + error_text(errno));
        if (n == 0) throw PackError(in_quotes(path) + " changed while packing");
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
}

}  // namespace

const char* temporary_output_path() { return temporary_path_set ? temporary_path : ""; }

PackResult pack_tree(const PackOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  if (options.level < 1 || options.level > ZSTD_maxCLevel())
    throw PackError("compression level " + std::to_string(options.level) + " is outside 1.." +
                    std::to_string(ZSTD_maxCLevel()));
  const Launcher launcher = load_launcher(options.launcher, options.target, options.warn);
  TreeScan scan = scan_tree(options.tree, options.main, {options.exclude, options.output});
  if (options.warn) {
    for (const std::string& d : scan.empty_directories)
      options.warn("empty directory " + in_quotes(d) + " left out: the packed format cannot hold it");
    for (const std::string& f : scan.skipped_outputs)
      options.warn(in_quotes(f) + " left out: it is the output file or an unfinished one");
    const std::string main_warning =
        main_program_warning(scan.entries[0].name, head_of(options.tree + "/" + scan.entries[0].name), launcher.elf);
    if (!main_warning.empty()) options.warn(main_warning);
  }

  LaunchSettings launch = options.launch;
  const std::optional<uint64_t> options_block =
      prepare_launch_options(launch, options.launcher, options.output, scan.entries.front().name);

  TemporaryOutput output(options.output);
  write_all(output.fd(), launcher.image.data(), launcher.image.size(), options.output);
  write_all(output.fd(), PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE, options.output);
  FrameWriter frame(output.fd(), options.output, options.level, scan.stream_size,
                    options.threads > 0 ? options.threads : online_processors(), options.frame_size);
  write_entries(options, scan, frame);
  const std::string trailer = le64(PAYLOAD_MAGIC_SIZE + frame.bytes_out());
  write_all(output.fd(), trailer.data(), trailer.size(), options.output);
  // The launcher's copy lies at offset 0 of the output: its options block
  // is filled in there, with the payload's key, before the commit.
  if (options_block) write_launch_options(output.fd(), *options_block, launch, options.output);
  output.commit();

  PackResult result;
  result.entries = scan.entries.size();
  result.bytes_in = frame.bytes_in();
  result.bytes_out = frame.bytes_out();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace quobix::packer
