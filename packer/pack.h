// The packing library: writes the entry stream, the zstd frame, the magic and
// the trailer that the launcher reads. quobix-pack is built on it, and the
// tests use it to build every valid and every broken payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace quobix::packer
