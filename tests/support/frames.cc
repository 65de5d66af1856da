// Whole zstd frames crafted for the tests: every header variant the launcher
// meets in the wild (no content size, an exact window, a dictionary ID),
// which quobix-pack itself never writes.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <gtest/gtest.h>
#include <string.h>
#include <zstd.h>

#include <memory>
#include <stdexcept>

#include "packer/pack.h"
#include "support/support.h"

namespace quobix::test {

namespace {

constexpr unsigned char ZSTD_FRAME_MAGIC[4] = {0x28, 0xB5, 0x2F, 0xFD};

std::string le_bytes(uint64_t value, size_t width) { return packer::le64(value).substr(0, width); }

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
  const bool exact_window = options.window_log != 0;
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog,
                               exact_window ? options.window_log : packer::capped_window_log(options.level)),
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

FrameHeader frame_header(const std::string& frame) {
  ZSTD_frameHeader header{};
  EXPECT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  return {header.windowSize, header.frameContentSize, header.checksumFlag, header.dictID};
}

std::string decompress_frame(const std::string& frame) {
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  std::string out(size == ZSTD_CONTENTSIZE_UNKNOWN ? 1 << 20 : size, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace quobix::test
