// The packing library: writes the entry stream, the zstd frame, the magic and
// the trailer that the launcher reads. quobix-pack is built on it, and the
// tests use it to build every valid and every broken payload.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "packer/options_block.h"

namespace quobix::packer {

// ---- Entry stream pieces (uncompressed) ------------------------------------

// name NUL, flags, 8-byte little-endian size, data.
std::string file_record(std::string_view name, uint8_t flags, std::string_view data);
// name NUL, flags (ENTRY_SYMLINK by default), target NUL.
std::string link_record(std::string_view name, std::string_view target, uint8_t flags = 0x02);
// The end record: a single NUL.
std::string end_record();
// Unsigned 64-bit little-endian bytes.
std::string le64(uint64_t value);

// ---- Frames and payloads -----------------------------------------------------

struct FrameOptions {
  int level = 19;                 // 1..22
  int window_log = 0;             // 0: the level's own, capped at 27; else set exactly (10..31)
  bool checksum = true;           // content checksum flag
  bool content_size = true;       // write the frame content size (single-segment when small)
  uint32_t dictionary_id = 0;     // nonzero: patch a dictionary ID into the frame header
  int threads = 0;                // zstd workers where libzstd offers them
};

// One zstd frame holding `content`.
std::string compress_frame(std::string_view content, const FrameOptions& options = {});
// "QZV" + frame + trailer(3 + frame size): what follows the program image.
std::string attach(std::string_view frame);
// A whole packed file image: launcher bytes + attach(frame).
std::string packed_image(std::string_view launcher, std::string_view frame);

// ---- Packing a directory tree ------------------------------------------------

// Names are raw bytes: control characters and backslashes shown as \xNN, so
// that a name in a message or a listing stays on one line.
std::string printable(std::string_view text);

// Why packing or listing stopped; what() is one line for the user, no newline.
class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// name NUL, flags, 8-byte size: what precedes a regular file's data.
std::string file_record_header(std::string_view name, uint8_t flags, uint64_t size);

// Compresses an entry stream handed in piece by piece into one zstd frame and
// writes the frame to a file descriptor as it grows: content checksum on,
// window at most 2^27 bytes, workers where libzstd offers them. Memory does
// not grow with the amount written. Throws PackError.
class FrameWriter {
 public:
  // level 1..22; pledged_size: the exact length of the whole stream when known,
  // which gives small payloads a single-segment frame with its content size.
  FrameWriter(int fd, std::string output_name, int level, std::optional<uint64_t> pledged_size,
              int threads);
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
  int fd_;
  std::string output_name_;
  ZSTD_CCtx* context_ = nullptr;
  std::vector<char> out_;
  uint64_t bytes_in_ = 0, bytes_out_ = 0;
};

// The largest name or link target the launcher's buffers hold.
constexpr size_t MAX_NAME_LENGTH = 1023;

// One entry of a tree about to be packed.
struct TreeEntry {
  std::string name;         // relative to the tree, "/"-separated
  bool link = false;        // symbolic link (else regular file)
  bool executable = false;  // owner execute bit; always set for the main program
  uint64_t size = 0;        // regular file: bytes, as found when scanned
  std::string target;       // link: the text stored in it, unchanged
};

// What scan_tree found.
struct TreeScan {
  std::vector<TreeEntry> entries;               // main program first, then byte order of name
  std::vector<std::string> empty_directories;   // left out: the format has no directory records
  uint64_t stream_size = 0;                     // exact length of the entry stream to write
};

// `main` normalised ("." and repeated "/" dropped); throws PackError unless it
// names a regular file inside `root` reached through real directories only.
std::string main_program_name(const std::string& root, std::string_view main);
// Walks `root` without following links; throws PackError on a special file,
// an unreadable file or directory, or a name or link target over 1023 bytes.
TreeScan scan_tree(const std::string& root, std::string_view main);

// How far pack_tree has come.
struct PackProgress {
  uint64_t entries_done = 0, entries_total = 0;
  uint64_t bytes_in = 0, bytes_total = 0, bytes_out = 0;
};

struct PackOptions {
  std::string tree;       // the directory to pack
  std::string main;       // the main program, relative to tree
  std::string launcher;   // the executable the payload is attached to
  std::string output;     // the packed file; replaced only when packing succeeded
  int level = 19;         // 1..22
  int threads = 0;        // zstd workers; 0: one per online processor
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

// ---- Listing a packed file -----------------------------------------------------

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
};

// Reads the entry stream of a packed file image as the launcher would accept
// it (trailer, magic, default zstd decoder) and calls `each` in stream order.
// Throws PackError when the image carries no payload or its payload is broken.
ListSummary list_payload(std::string_view image, const std::function<void(const ListedEntry&)>& each);
// list_payload on the file at `path`, mapped read-only.
ListSummary list_packed_file(const std::string& path,
                             const std::function<void(const ListedEntry&)>& each);

}  // namespace quobix::packer
