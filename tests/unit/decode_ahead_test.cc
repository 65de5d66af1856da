// Decoding ahead on helper threads: whatever the number of helpers and
// wherever frame boundaries fall, the reader delivers the same bytes, and a
// broken payload fails at the same point of the stream with the same message
// as when the reader decodes by itself.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "packer/pack.h"
#include "payload/payload.h"
#include "support/support.h"

namespace quobix {
namespace {

using packer::attach;
using packer::end_record;
using packer::file_record;
using packer::link_record;
using test::compress_frame;

// -1: the reader alone; 1: one helper (a single frame then streams ahead);
// 2 and 3: frames decoded at once.
constexpr int HELPER_COUNTS[] = {-1, 1, 2, 3};

std::string noise(size_t size, uint32_t seed) {
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return text;
}

// Each part its own frame (content size and checksum declared), one after the other.
std::string frames_of(const std::vector<std::string>& parts) {
  std::string frames;
  for (const std::string& part : parts) frames += compress_frame(part, {.level = 3});
  return frames;
}

// The stream split at the given offsets.
std::vector<std::string> split(const std::string& stream, std::vector<size_t> cuts) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t cut : cuts) {
    parts.push_back(stream.substr(from, cut - from));
    from = cut;
  }
  parts.push_back(stream.substr(from));
  return parts;
}

class WithHelpers {
 public:
  explicit WithHelpers(int count) : saved_(decode_ahead_helpers) { decode_ahead_helpers = count; }
  ~WithHelpers() { decode_ahead_helpers = saved_; }

 private:
  int saved_;
};

// Reads the whole entry stream of `frames` with the reader.
std::string read_through(const std::string& frames, std::string* progress = nullptr) {
  std::string payload = attach(frames);
  open_payload_reader(reinterpret_cast<const unsigned char*>(payload.data()), payload.size() - PAYLOAD_TRAILER_SIZE);
  std::string delivered = test::read_entry_stream(progress);
  close_payload_reader();
  return delivered;
}

TEST(DecodeAhead, FrameBoundariesAnywhereGiveTheSameStream) {
  const std::string name = "lib/python3.11/encodings/long_module_name.py";
  const std::string data = noise(300000, 7);
  const std::string stream = file_record("main", ENTRY_EXECUTABLE, "#!/bin/sh\n") + file_record(name, 0, data) +
                             link_record("current", "lib") + file_record("empty", 0, "") + end_record();
  const size_t name_at = stream.find(name);
  const size_t size_at = name_at + name.size() + 2;  // behind the NUL and the flags byte
  const size_t data_at = size_at + 8;
  struct Case {
    const char* what;
    std::vector<size_t> cuts;
  } cases[] = {
      {"one frame", {}},
      {"inside a name", {name_at + 5}},
      {"inside a size field", {size_at + 3}},
      {"inside file data, several times", {data_at + 1, data_at + 100000, data_at + 250000}},
      {"at every record", {name_at, data_at + data.size(), stream.size() - 1}},
      {"a frame of one byte before the end record", {stream.size() - 2, stream.size() - 1}},
  };
  for (const Case& c : cases) {
    const std::string frames = frames_of(split(stream, c.cuts));
    for (int helpers : HELPER_COUNTS) {
      SCOPED_TRACE(std::string(c.what) + ", helpers " + std::to_string(helpers));
      WithHelpers with(helpers);
      EXPECT_EQ(read_through(frames), stream);
    }
  }
}

// Many frames, more than helpers and slots, and a big single frame streamed
// ahead through the ring of pieces.
TEST(DecodeAhead, ManyFramesAndOneBigFrame) {
  std::string stream = file_record("main", ENTRY_EXECUTABLE, "x");
  for (int i = 0; i < 12; ++i) stream += file_record("part" + std::to_string(i), 0, noise(200000 + i, i));
  stream += end_record();
  std::vector<size_t> cuts;
  for (size_t at = 65536; at < stream.size(); at += 65536 + 17) cuts.push_back(at);
  const std::string many = frames_of(split(stream, cuts));
  const std::string one = frames_of({stream});
  for (int helpers : HELPER_COUNTS) {
    SCOPED_TRACE("helpers " + std::to_string(helpers));
    WithHelpers with(helpers);
    EXPECT_EQ(read_through(many), stream);
    EXPECT_EQ(read_through(one), stream);
  }
}

// Reading stops at the end record: frames behind it are never needed, and
// helpers still decoding them are stopped, not waited for.
TEST(DecodeAhead, FramesBehindTheEndRecordAreNotNeeded) {
  const std::string stream = file_record("main", ENTRY_EXECUTABLE, noise(100000, 3)) + end_record();
  const std::string frames = frames_of({stream.substr(0, 5000), stream.substr(5000)}) +
                             compress_frame(noise(3 << 20, 4), {.level = 1}) + "trailing garbage";
  for (int helpers : HELPER_COUNTS) {
    SCOPED_TRACE("helpers " + std::to_string(helpers));
    WithHelpers with(helpers);
    EXPECT_EQ(read_through(frames), stream);
  }
}

std::string* progress;
// The fatal end reports how many bytes were delivered before it.
void report_progress() { fprintf(stderr, "delivered %zu\n", progress->size()); }

TEST(DecodeAhead, BrokenFramesFailAtTheSamePointWithTheSameMessage) {
  std::string stream = file_record("main", ENTRY_EXECUTABLE, "x");
  for (int i = 0; i < 3; ++i) stream += file_record("part" + std::to_string(i), 0, noise(400000, 20 + i));
  stream += end_record();
  const std::vector<std::string> parts = split(stream, {stream.size() / 3, 2 * stream.size() / 3});
  const std::string first = compress_frame(parts[0], {.level = 3});
  const std::string second = compress_frame(parts[1], {.level = 3});
  const std::string third = compress_frame(parts[2], {.level = 3});
  std::string flipped = second;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string bad_checksum = second;
  bad_checksum[bad_checksum.size() - 2] ^= 0x40;
  struct Case {
    const char* what;
    std::string frames;
  } cases[] = {
      {"last frame cut short", first + second + third.substr(0, third.size() / 2)},
      {"a byte flipped in the second of three frames", first + flipped + third},
      {"a wrong checksum in the second of three frames", first + bad_checksum + third},
      {"garbage instead of the third frame", first + second + "not a frame at all, not at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reference_err;
    for (int helpers : HELPER_COUNTS) {
      SCOPED_TRACE("helpers " + std::to_string(helpers));
      test::Outcome outcome = test::run_in_child([&] {
        alarm(20);
        decode_ahead_helpers = helpers;
        std::string delivered;
        progress = &delivered;
        set_fatal_cleanup(report_progress);
        read_through(c.frames, &delivered);
        _exit(3);  // reached the end record: not expected
      });
      EXPECT_EQ(outcome.exit_code, LAUNCHER_FAILURE_STATUS);
      EXPECT_EQ(outcome.out, std::string(message::DECODE) + "\n");
      // The same bytes came before the failure as from the reader alone.
      if (helpers == -1) reference_err = outcome.err;
      EXPECT_EQ(outcome.err, reference_err);
      EXPECT_NE(outcome.err, "delivered 0\n");
    }
  }
}

}  // namespace
}  // namespace quobix
