// The test support's crafted frames: every header option reaches the header.
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <string>
#include <vector>

#include "packer/pack.h"
#include "payload/payload.h"
#include "support/support.h"

namespace quobix::packer {
namespace {

using namespace std::string_literals;
using test::decompress_frame;
using test::frame_header;
using test::compress_frame;
using test::FrameOptions;


const std::string SMALL = file_record("main", ENTRY_EXECUTABLE, std::string(3000, 'a')) + end_record();

TEST(PackFrames, DefaultsGiveASingleSegmentFrameWithChecksumAndSize) {
  const std::string frame = compress_frame(SMALL);
  const test::FrameHeader header = frame_header(frame);
  EXPECT_EQ(header.content_size, SMALL.size());
  EXPECT_EQ(header.window_size, SMALL.size());  // single segment: the content is the window
  EXPECT_EQ(header.checksum, 1u);
  EXPECT_EQ(header.dictionary_id, 0u);
  EXPECT_EQ(decompress_frame(frame), SMALL);
}

TEST(PackFrames, OptionsReachTheHeader) {
  struct Row {
    const char* what;
    FrameOptions options;
    uint64_t window;          // expected window size
    unsigned long long size;  // expected content size field
    unsigned checksum;
  } rows[] = {
      {"no checksum", {.checksum = false}, SMALL.size(), SMALL.size(), 0},
      {"no content size", {.content_size = false}, 4096, ZSTD_CONTENTSIZE_UNKNOWN, 1},
      {"exact window log 20", {.window_log = 20, .content_size = false}, 1u << 20, ZSTD_CONTENTSIZE_UNKNOWN, 1},
      // The content size is added to the header without shrinking the window.
      {"window log 20 and content size", {.window_log = 20}, 1u << 20, SMALL.size(), 1},
      {"window log 27 at level 1", {.level = 1, .window_log = 27}, 1u << 27, SMALL.size(), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string frame = compress_frame(SMALL, row.options);
    const test::FrameHeader header = frame_header(frame);
    if (row.window == 4096) {
      EXPECT_LE(header.window_size, 1u << 12);  // shrunk to the known input, no size written
    } else {
      EXPECT_EQ(header.window_size, row.window);
    }
    EXPECT_EQ(header.content_size, row.size);
    EXPECT_EQ(header.checksum, row.checksum);
    EXPECT_EQ(decompress_frame(frame), SMALL);
  }
}

TEST(PackFrames, ContentSizeFieldWidthsAreValid) {
  // Without single segment the size field is 2, 4 or 8 bytes wide; the
  // 2-byte form stores size - 256.
  for (size_t size : {size_t{0}, size_t{255}, size_t{256}, size_t{65791}, size_t{65792}}) {
    SCOPED_TRACE(size);
    const std::string content(size, 'c');
    const std::string frame = compress_frame(content, {.window_log = 18});
    const test::FrameHeader header = frame_header(frame);
    EXPECT_EQ(header.content_size, size);
    EXPECT_EQ(header.window_size, 1u << 18);
    EXPECT_EQ(decompress_frame(frame), content);
  }
}

TEST(PackFrames, ADictionaryIdIsWrittenAndZstdThenWantsTheDictionary) {
  for (uint32_t id : {7u, 0x1234u, 0xDEADBEEFu}) {
    for (int window_log : {0, 20}) {
      SCOPED_TRACE(std::to_string(id) + " " + std::to_string(window_log));
      const std::string frame = compress_frame(SMALL, {.window_log = window_log, .dictionary_id = id});
      EXPECT_EQ(frame_header(frame).dictionary_id, id);
      EXPECT_EQ(frame_header(frame).content_size, SMALL.size());
      std::string out(SMALL.size(), '\0');
      size_t result = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
      ASSERT_TRUE(ZSTD_isError(result));
      EXPECT_EQ(ZSTD_getErrorCode(result), ZSTD_error_dictionary_wrong);
    }
  }
}

TEST(PackFrames, EveryLevelStaysWithinTheLaunchersWindow) {
  // Input of unknown size gets the level's own window, capped at 2^27.
  for (int level : {1, 19, 22}) {
    const std::string frame = compress_frame(SMALL, {.level = level, .content_size = false});
    EXPECT_LE(frame_header(frame).window_size, 1u << 27) << level;
  }
}

}  // namespace
}  // namespace quobix::packer
