// The attached payload container: where the trailer says the payload is,
// when the header check passes, and which frames the default decoder takes.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "packer/pack.h"
#include "payload/payload.h"
#include "support/support.h"

namespace quobix {
namespace {

using test::compress_frame;
using packer::end_record;
using packer::file_record;
using packer::le64;

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

TEST(Container, ReadLe64IsLittleEndianAtAnyAlignment) {
  // One spare byte in front, so the field starts at an odd address.
  const unsigned char bytes[9] = {0xEE, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81};
  EXPECT_EQ(read_le64(bytes + 1), 0x8102030405060708u);
  const unsigned char all_ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(read_le64(all_ones), UINT64_MAX);
}

TEST(Container, TheTrailerIsTheLast8Bytes) {
  const std::string file = "image" + le64(0x1122334455667788u);
  EXPECT_EQ(read_payload_trailer(bytes_of(file), file.size()), 0x1122334455667788u);
  // Fewer than 8 bytes: no trailer, and nothing is read.
  EXPECT_EQ(read_payload_trailer(nullptr, 7), 0u);
  EXPECT_EQ(read_payload_trailer(nullptr, 0), 0u);
}

TEST(Container, TrailerValuesAgainstTheFileSize) {
  // A file of S = 32 bytes: "QZV" at 0 (where V = S - 8 = 24 points), 18
  // bytes of filler, "QZV" at 21 (where V = 3 points), then the trailer.
  std::string body = "QZV" + std::string(18, '.') + "QZV";
  ASSERT_EQ(body.size(), 24u);
  const uint64_t S = body.size() + 8;
  struct Row {
    uint64_t value;
    bool valid;
    const char* why;
  } rows[] = {
      {0, false, "shorter than the magic"},
      {1, false, "shorter than the magic"},
      {2, false, "shorter than the magic"},
      {3, true, "the magic alone, right before the trailer"},
      {S - 8, true, "the payload takes the whole file before the trailer"},
      {S - 7, false, "would start one byte before the file"},
      {UINT64_MAX, false, "S - 8 - V wraps around"},
      {UINT64_MAX - S + 9, false, "S - 8 - V wraps to exactly 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string file = body + le64(row.value);
    ASSERT_EQ(file.size(), S);
    ASSERT_EQ(read_payload_trailer(bytes_of(file), S), row.value);
    EXPECT_EQ(payload_header_is_valid(bytes_of(file), S, row.value), row.valid) << row.value;
  }
}

TEST(Container, FilesShorterThanTheTrailerHaveNoPayload) {
  const std::string file = "QZV" + std::string(4, '\0');  // 7 bytes
  for (uint64_t size = 0; size < 8; ++size) {
    EXPECT_FALSE(payload_header_is_valid(bytes_of(file), size, 3)) << size;
    EXPECT_FALSE(payload_header_is_valid(bytes_of(file), size, 0)) << size;
  }
}

TEST(Container, EachMagicByteIsChecked) {
  for (size_t position = 0; position < PAYLOAD_MAGIC_SIZE; ++position) {
    std::string file = "launcher image" + std::string("QZV") + "frame" + le64(3 + 5);
    file[14 + position] ^= 0x20;  // "qZV", "QzV", "QZv"
    SCOPED_TRACE(file.substr(14, 3));
    EXPECT_FALSE(payload_header_is_valid(bytes_of(file), file.size(), read_payload_trailer(bytes_of(file), file.size())));
  }
  const std::string file = "launcher image" + std::string("QZV") + "frame" + le64(3 + 5);
  EXPECT_TRUE(payload_header_is_valid(bytes_of(file), file.size(), read_payload_trailer(bytes_of(file), file.size())));
}

TEST(Container, TheHeaderCheckReadsNothingOutsideTheFile) {
  // An 8-byte file (the trailer alone, V = 3) inside a larger buffer whose
  // bytes right before it spell the magic: S - 8 - V would point there.
  const std::string memory = "QZV" + le64(3) + "QZV";
  const unsigned char* file = bytes_of(memory) + 3;
  ASSERT_EQ(read_payload_trailer(file, 8), 3u);
  EXPECT_FALSE(payload_header_is_valid(file, 8, 3));
}

TEST(Container, APackedImageIsFoundWhateverTheImageLength) {
  const std::string frame = compress_frame(file_record("main", ENTRY_EXECUTABLE, "x") + end_record());
  for (size_t image_length : {size_t{0}, size_t{1}, size_t{4093}}) {
    const std::string file = packer::packed_image(std::string(image_length, 'I'), frame);
    const uint64_t value = read_payload_trailer(bytes_of(file), file.size());
    EXPECT_EQ(value, PAYLOAD_MAGIC_SIZE + frame.size());
    EXPECT_TRUE(payload_header_is_valid(bytes_of(file), file.size(), value));
  }
}

// ---- Frames the launcher's decoder accepts ---------------------------------------

// Opens the reader on a payload holding `frame` and reads `content.size()`
// bytes; in a child, since a refused frame ends the process.
test::Outcome read_through(const std::string& frame, const std::string& content) {
  return test::run_in_child([&] {
    const std::string payload = packer::attach(frame);
    open_payload_reader(bytes_of(payload), payload.size() - PAYLOAD_TRAILER_SIZE);
    std::string out(content.size(), '\0');
    read_payload_bytes(out.data(), out.size());
    close_payload_reader();
    fputs(out == content ? "same\n" : "different\n", stdout);
  });
}

const std::string CONTENT = file_record("main", ENTRY_EXECUTABLE, std::string(5000, 'm')) + end_record();
const std::string DECODE_FAILURE = std::string(message::DECODE) + "\n";

TEST(ContainerFrame, AWindowOfExactly2To27Decodes) {
  const std::string frame = compress_frame(CONTENT, {.window_log = 27, .content_size = false});
  ASSERT_EQ(test::frame_header(frame).window_size, uint64_t{1} << 27);
  ASSERT_EQ(static_cast<unsigned char>(frame[5]), 0x88);  // window descriptor: exponent 17, mantissa 0
  test::Outcome outcome = read_through(frame, CONTENT);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "same\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(ContainerFrame, LargerWindowsAreRefused) {
  // Window log 27 with mantissa 1: 2^27 + 2^24 bytes, over the limit of 2^27 + 1.
  std::string mantissa = compress_frame(CONTENT, {.window_log = 27, .content_size = false});
  ASSERT_EQ(static_cast<unsigned char>(mantissa[5]), 0x88);
  mantissa[5] = static_cast<char>(0x89);
  ASSERT_EQ(test::frame_header(mantissa).window_size, (uint64_t{1} << 27) + (uint64_t{1} << 24));
  const std::string log28 = compress_frame(CONTENT, {.window_log = 28, .content_size = false});
  ASSERT_EQ(test::frame_header(log28).window_size, uint64_t{1} << 28);
  for (const std::string* frame : {static_cast<const std::string*>(&mantissa), &log28}) {
    test::Outcome outcome = read_through(*frame, CONTENT);
    EXPECT_EQ(outcome.exit_code, LAUNCHER_FAILURE_STATUS);
    EXPECT_EQ(outcome.out, DECODE_FAILURE);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(ContainerFrame, ADictionaryIdIsRefused) {
  for (uint32_t id : {1u, 300u, 0x12345678u}) {
    const std::string frame = compress_frame(CONTENT, {.dictionary_id = id});
    ASSERT_EQ(test::frame_header(frame).dictionary_id, id);
    test::Outcome outcome = read_through(frame, CONTENT);
    EXPECT_EQ(outcome.exit_code, LAUNCHER_FAILURE_STATUS) << id;
    EXPECT_EQ(outcome.out, DECODE_FAILURE);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(ContainerFrame, AFrameWithoutChecksumOrContentSizeDecodes) {
  const std::string frame = compress_frame(CONTENT, {.level = 1, .checksum = false, .content_size = false});
  const test::FrameHeader header = test::frame_header(frame);
  EXPECT_EQ(header.checksum, 0u);
  EXPECT_EQ(header.content_size, ZSTD_CONTENTSIZE_UNKNOWN);
  test::Outcome outcome = read_through(frame, CONTENT);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "same\n");
}

}  // namespace
}  // namespace quobix
