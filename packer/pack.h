// The packing library: finds and checks the launcher for a target, scans a
// tree, writes the entry stream, the zstd frame, the magic and the trailer
// that the launcher reads, and reads packed files back (listing, verifying,
// extracting). quobix-pack is built on it, and the tests use it to build
// valid and broken payloads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>
#include <zstd.h>

#include "packer/options_block.h"

namespace quobix::packer {

// Why packing or reading stopped; what() is one line for the user, no newline.
class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Entry stream pieces (uncompressed; records.cc) --------------------------------

// name NUL, flags, 8-byte little-endian size, data.
std::string file_record(std::string_view name, uint8_t flags, std::string_view data);
// name NUL, flags, 8-byte size: what precedes a regular file's data.
std::string file_record_header(std::string_view name, uint8_t flags, uint64_t size);
// name NUL, flags (ENTRY_SYMLINK by default), target NUL.
std::string link_record(std::string_view name, std::string_view target, uint8_t flags = 0x02);
// The end record: a single NUL.
std::string end_record();
// Unsigned 64-bit little-endian bytes.
std::string le64(uint64_t value);
// "QZV" + frame + trailer(3 + frame size): what follows the program image.
std::string attach(std::string_view frame);
// A whole packed file image: launcher bytes + attach(frame).
std::string packed_image(std::string_view launcher, std::string_view frame);
// Names are raw bytes: control characters and backslashes shown as \xNN, so
// that a name in a message or a listing stays on one line.
std::string printable(std::string_view text);
// printable(text) in single quotes.
std::string in_quotes(std::string_view text);

// Owns a file descriptor (negative: none) and closes it at the end of the scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes the one held and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor over; nothing is closed.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The largest name or link target the launcher's buffers hold.
constexpr size_t MAX_NAME_LENGTH = 1023;

// ---- Compressing (frame_writer.cc) ---------------------------------------------------

// Levels above this one need --ultra: their window raises the launcher's memory.
constexpr int MAX_NORMAL_LEVEL = 19;
// The window log a level would choose for input of unknown size, capped at
// the largest window the launcher's default decoder accepts.
int capped_window_log(int level);
// The fixed job size of the workers at `level`: the same for every number of
// workers, which keeps the frame's bytes independent of that number.
size_t job_size_for_level(int level);
// One worker per online processor (at least 1, at most 64).
int online_processors();

// Compresses an entry stream handed in piece by piece into zstd frames and
// writes them to a file descriptor as they grow: content checksum on, window
// at most 2^27 bytes, `workers` (>= 1) compressing jobs of a fixed size. With
// a frame size, a new frame starts after every `frame_size` bytes of the
// stream (the split may fall anywhere: the launcher reads frames as one
// stream), each declaring its content size when the whole is pledged, so
// that the launcher can decode several at once. The bytes written are the
// same for every number of workers. Memory does not grow with the amount
// written. Throws PackError.
// Frames of this much stream: the launcher decodes one per core at once. The
// compression lost against one frame is about 2% at level 9.
constexpr uint64_t DEFAULT_FRAME_SIZE = 8 << 20;

class FrameWriter {
 public:
  // level 1..22; pledged_size: the exact length of the whole stream when known,
  // which gives small payloads a single-segment frame with its content size.
  FrameWriter(int fd, std::string output_name, int level, std::optional<uint64_t> pledged_size,
              int workers, uint64_t frame_size = 0);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;
  // Feeds bytes into the frame; compressed output is written as it comes.
  void write(std::string_view bytes);
  // Ends the frame and writes the rest of it.
  void finish();
  uint64_t bytes_in() const { return bytes_in_; }
  uint64_t bytes_out() const { return bytes_out_; }

 private:
  void drain(ZSTD_inBuffer& input, ZSTD_EndDirective mode);
  void start_frame();
  int fd_;
  std::optional<uint64_t> pledged_size_;
  uint64_t frame_size_ = 0, in_frame_ = 0;
  std::string output_name_;
  ZSTD_CCtx* context_ = nullptr;
  std::vector<char> out_;
  uint64_t bytes_in_ = 0, bytes_out_ = 0;
};

// Writes all of data to fd; throws PackError naming output_name.
void write_all(int fd, const void* data, size_t size, const std::string& output_name);

// ---- Targets and launchers (targets.cc, elf.cc) ------------------------------------------

// What the ELF header and program headers of a file say.
struct ElfInfo {
  uint16_t type = 0;          // ET_EXEC, ET_DYN, ...
  uint16_t machine = 0;       // EM_X86_64, EM_AARCH64, ...
  bool executable() const { return type == 2 || type == 3; }  // ET_EXEC, or ET_DYN (PIE)
  std::string interpreter;    // PT_INTERP's path; empty: statically linked
};

// The ELF facts of the image's first bytes; nullopt when it is no ELF file.
std::optional<ElfInfo> read_elf(std::string_view image);
// "x86_64", "aarch64", ... or "machine N".
std::string machine_name(uint16_t machine);

// A machine quobix-pack packs for.
struct Target {
  const char* name;       // x86_64, aarch64: also the launcher's directory name
  uint16_t machine;       // its ELF e_machine
};

// The targets quobix-pack knows, in a fixed order.
const std::vector<Target>& known_targets();
// The target named `name` or one of its aliases (amd64, arm64, x86_64-linux-musl,
// aarch64-linux-musl); throws PackError naming the known ones.
const Target& find_target(std::string_view name);
// The target of the machine quobix-pack runs on; throws PackError when it packs for no such target.
const Target& native_target();
// Where the launcher of `target` is: <prefix>/lib/quobix/<name>/quobix-launcher
// beside an installed quobix-pack (<prefix>/bin), else <dir>/targets/<name>/
// quobix-launcher in the build tree; both relative to the real location of the
// running program.
std::string target_launcher_path(const Target& target);

// A launcher read and checked for attaching.
struct Launcher {
  std::string path;
  std::string image;    // its bytes
  ElfInfo elf;
};

// Reads the launcher at `path` and checks it: an ELF executable that carries no
// payload; with `target`, also of that machine and statically linked. A
// dynamically linked launcher without `target` is accepted with a warning
// naming its loader. Throws PackError.
Launcher load_launcher(const std::string& path, const Target* target,
                       const std::function<void(const std::string&)>& warn);
// A warning line when the main program's first bytes (`head`) cannot start
// under `launcher`: an ELF of another machine, or neither ELF nor "#!"; else "".
std::string main_program_warning(std::string_view name, std::string_view head, const ElfInfo& launcher);

// ---- Scanning a tree (scan.cc) -------------------------------------------------------------

// One entry of a tree about to be packed.
struct TreeEntry {
  std::string name;         // relative to the tree, "/"-separated
  bool link = false;        // symbolic link (else regular file)
  bool executable = false;  // owner execute bit; always set for the main program
  uint64_t size = 0;        // regular file: bytes, as found when scanned
  std::string target;       // link: the text stored in it, unchanged
};

struct ScanOptions {
  std::vector<std::string> exclude;  // glob patterns: with a "/", on the relative path, else on the last name
  std::string output;                // the file being written: skipped, with its temporaries, when inside the tree
};

// What scan_tree found.
struct TreeScan {
  std::vector<TreeEntry> entries;               // main program first, then byte order of name
  std::vector<std::string> empty_directories;   // left out: the format has no directory records
  std::vector<std::string> skipped_outputs;     // the output or an earlier run's temporary found in the tree
  uint64_t stream_size = 0;                     // exact length of the entry stream to write
};

// `main` normalised ("." and repeated "/" dropped); throws PackError unless it
// names a regular file inside `root` reached through real directories only.
std::string main_program_name(const std::string& root, std::string_view main);
// true when `pattern` (an --exclude glob) matches the relative path `name`.
bool excluded(std::string_view pattern, const std::string& name);
// Walks `root` without following links; throws PackError on a special file,
// an unreadable file or directory, a name or link target over 1023 bytes, or
// a main program that is excluded.
TreeScan scan_tree(const std::string& root, std::string_view main, const ScanOptions& options = {});

// ---- Packing (pack.cc) -------------------------------------------------------------------------

// How far pack_tree has come.
struct PackProgress {
  uint64_t entries_done = 0, entries_total = 0;
  uint64_t bytes_in = 0, bytes_total = 0, bytes_out = 0;
};

struct PackOptions {
  std::string tree;       // the directory to pack
  std::string main;       // the main program, relative to tree
  std::string launcher;   // the executable the payload is attached to
  const Target* target = nullptr;  // when set, the launcher must be a static one of this machine
  std::string output;     // the packed file; replaced only when packing succeeded
  std::vector<std::string> exclude;  // --exclude patterns
  int level = 19;         // 1..22
  int threads = 0;        // zstd workers; 0: one per online processor
  uint64_t frame_size = DEFAULT_FRAME_SIZE;  // bytes of the stream per frame; 0: one frame
  LaunchSettings launch;  // how the main program is started; defaults leave the launcher's block untouched
  std::function<void(const std::string&)> warn;            // one line, no newline
  std::function<void(const PackProgress&)> progress;       // called often; may throttle
};

struct PackResult {
  uint64_t entries = 0;
  uint64_t bytes_in = 0;   // the entry stream's length
  uint64_t bytes_out = 0;  // the compressed frame's length
  double seconds = 0;
};

// Packs options.tree into options.output (mode 0755) through a temporary file
// beside it, renamed at the end and removed on every failure. Throws PackError.
PackResult pack_tree(const PackOptions& options);
// The temporary file pack_tree is writing, or "" when none. Safe to read from a
// signal handler, so an interrupted quobix-pack can remove it.
const char* temporary_output_path();

// ---- Progress line (progress.cc) ---------------------------------------------------------------

// "packing  42%  40.1 of 95.3 MiB  12.5 MiB/s  0:03 elapsed  0:04 left": the
// tree's bytes done of the total, rate, elapsed time and estimate.
std::string progress_text(const PackProgress& progress, double seconds);

// One progress line on standard error, redrawn in place at most five times a
// second, only when enabled (a terminal, not --quiet) and once packing has
// taken a second; clear() removes it again.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled);
  void show(const PackProgress& progress);
  void clear();

 private:
  bool enabled_, shown_ = false;
  double start_ = 0, last_ = 0;
};

// ---- Reading packed files (inspect.cc) ----------------------------------------------------------

struct ListedEntry {
  std::string name;
  uint8_t flags = 0;
  bool link() const { return (flags & 0x02) != 0; }
  uint64_t size = 0;    // regular file
  std::string target;   // link
};

struct ListSummary {
  uint64_t entries = 0, files = 0, links = 0;
  uint64_t file_bytes = 0;    // sum of the regular files' sizes
  uint64_t frame_bytes = 0;   // the compressed frame's length
  uint64_t stream_bytes = 0;  // the entry stream's length, end record included
  uint64_t image_bytes = 0;   // the program image in front of the payload
  uint64_t window_size = 0;   // the frame's window, from its header
  std::string main_program;   // the first entry's name
};

// What a reader of a payload is handed, in stream order: each entry, then a
// regular file's data in pieces; any member may be empty.
struct PayloadVisitor {
  std::function<void(const ListedEntry&)> entry;
  std::function<void(std::string_view)> data;
};

// How closely read_payload checks.
enum class Check {
  // As the launcher reads it: the trailer, the magic, the records up to the
  // end record; anything behind the end record is never read.
  LAUNCHER,
  // Everything: the whole frame decoded and its checksum checked, nothing
  // behind the end record or the frame, every name one the launcher unpacks
  // (at most 1023 bytes, no "/" first, no ".." component), only known flags,
  // and an executable regular file first.
  FULL,
};

// Reads the entry stream of a packed file image and calls the visitor in
// stream order. Throws PackError, one line, when the image carries no
// payload or its payload fails the check.
ListSummary read_payload(std::string_view image, const PayloadVisitor& visitor, Check check);
// read_payload on the file at `path`, mapped read-only; the error names the file.
ListSummary read_packed_file(const std::string& path, const PayloadVisitor& visitor, Check check);

// The launcher's way of reading, listing each entry (Check::LAUNCHER).
ListSummary list_payload(std::string_view image, const std::function<void(const ListedEntry&)>& each);
ListSummary list_packed_file(const std::string& path,
                             const std::function<void(const ListedEntry&)>& each);

// ---- Extracting (extract.cc) ----------------------------------------------------------------------

// Unpacks the packed file at `path` into `directory`, which must not exist or
// be empty, with the launcher's refusals: names that begin with "/" or hold a
// ".." component, and names that lead through a link unpacked before. Never
// writes outside `directory`. On failure removes what it unpacked (and the
// directory when it made it) and throws PackError.
ListSummary extract_packed_file(const std::string& path, const std::string& directory);

}  // namespace quobix::packer
