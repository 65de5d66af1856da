// The payload stream reader: requests are served exactly, across window
// fills, and every way the compressed stream can run out or break ends the
// process with the decode message on standard output and status 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <fstream>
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
using test::FrameOptions;
using test::run_in_child;

const std::string DECODE_FAILURE = std::string(message::DECODE) + "\n";
// Requests of a typical size, smaller than a window fill.
constexpr size_t COPY_CHUNK_SIZE = 32768;

// Content that compresses but is not one repeated byte, so block boundaries
// and copies are exercised: a counter pattern with some variation.
std::string patterned(size_t size, unsigned seed = 1) {
  std::string text(size, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    if (i % 64 == 0) state = state * 1103515245u + 12345u;
    text[i] = static_cast<char>((i % 251) ^ ((state >> 16) & 0x0F));
  }
  return text;
}

// Holds a payload (magic + frame + trailer) and opens the reader on it.
struct OpenPayload {
  std::string bytes;
  explicit OpenPayload(std::string_view frame) : bytes(attach(frame)) {
    open_payload_reader(reinterpret_cast<const unsigned char*>(bytes.data()),
                        bytes.size() - PAYLOAD_TRAILER_SIZE);
  }
  ~OpenPayload() { close_payload_reader(); }
};

std::string read_bytes(size_t n) {
  std::string out(n, '\0');
  read_payload_bytes(out.data(), n);
  return out;
}

// What the first decode call of a fresh default decoder does with a frame
// when it may fill a whole window: the reader makes exactly this call.
struct FirstFill {
  size_t produced, consumed;
};
FirstFill first_fill(const std::string& frame) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::vector<char> window(DECODE_WINDOW_SIZE);
  ZSTD_outBuffer out{window.data(), window.size(), 0};
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t result = ZSTD_decompressStream(context, &out, &in);
  ZSTD_freeDCtx(context);
  EXPECT_FALSE(ZSTD_isError(result));
  return {out.pos, in.pos};
}

// Child bodies must not hang a test run: a stuck reader dies of SIGALRM.
void guard_against_hanging() { alarm(20); }

TEST(PayloadReader, TheFrameWindowSizeIsZstdsOwnStreamOutputSize) {
  EXPECT_EQ(DECODE_WINDOW_SIZE, ZSTD_DStreamOutSize());
}

TEST(PayloadReader, RequestsAcrossWindowFillsDeliverTheStreamInOrder) {
  const std::string content = patterned(400000);
  const std::string frame = compress_frame(content);
  ASSERT_EQ(first_fill(frame).produced, DECODE_WINDOW_SIZE);  // fills fall every 131072 bytes
  OpenPayload payload(frame);
  size_t at = 0;
  // 5 bytes, then a request larger than the 131067 pending that spans two
  // further fills, then the rest in odd sizes: no byte lost or repeated.
  for (size_t n : {size_t{5}, size_t{200000}, size_t{1}, size_t{65535}, size_t{134459}}) {
    ASSERT_EQ(read_bytes(n), content.substr(at, n)) << "request at " << at;
    at += n;
  }
  EXPECT_EQ(at, content.size());
}

TEST(PayloadReader, AFullChunkWhenTenBytesArePendingTakesThemFirst) {
  const std::string content = patterned(300000, 7);
  const std::string frame = compress_frame(content);
  ASSERT_EQ(first_fill(frame).produced, DECODE_WINDOW_SIZE);
  OpenPayload payload(frame);
  ASSERT_EQ(read_bytes(DECODE_WINDOW_SIZE - 10), content.substr(0, DECODE_WINDOW_SIZE - 10));
  EXPECT_EQ(read_bytes(COPY_CHUNK_SIZE), content.substr(DECODE_WINDOW_SIZE - 10, COPY_CHUNK_SIZE));
  EXPECT_EQ(read_bytes(3), content.substr(DECODE_WINDOW_SIZE - 10 + COPY_CHUNK_SIZE, 3));
}

TEST(PayloadReader, ASizeFieldStraddlingTwoWindowFillsArrivesWhole) {
  // Record "a" takes 2 + 1 + 8 + 131055 = 131066 bytes, record "b" puts its
  // name and flags at 131066..131068, so its size field covers 131069..131076:
  // three bytes from the first fill, five from the second.
  const std::string first_data = patterned(131055, 3);
  const std::string second_data = patterned(70000, 4);
  const std::string stream = file_record("a", ENTRY_EXECUTABLE, first_data) +
                             file_record("b", 0, second_data) + link_record("c", "a") + end_record();
  const std::string frame = compress_frame(stream);
  ASSERT_EQ(first_fill(frame).produced, DECODE_WINDOW_SIZE);

  OpenPayload payload(frame);
  char name[ENTRY_NAME_SIZE];
  unsigned char flags, size_field[8];
  // Read the way the extraction does: names byte by byte, data in chunks.
  auto read_data = [](uint64_t size) {
    std::string data;
    while (size > 0) {
      size_t n = size < COPY_CHUNK_SIZE ? static_cast<size_t>(size) : COPY_CHUNK_SIZE;
      data += read_bytes(n);
      size -= n;
    }
    return data;
  };
  read_payload_string(name, sizeof(name));
  EXPECT_STREQ(name, "a");
  read_payload_bytes(&flags, 1);
  EXPECT_EQ(flags, ENTRY_EXECUTABLE);
  read_payload_bytes(size_field, 8);
  ASSERT_EQ(read_le64(size_field), first_data.size());
  EXPECT_EQ(read_data(first_data.size()), first_data);

  read_payload_string(name, sizeof(name));
  EXPECT_STREQ(name, "b");
  read_payload_bytes(&flags, 1);
  EXPECT_EQ(flags, 0);
  read_payload_bytes(size_field, 8);  // the straddling request
  ASSERT_EQ(read_le64(size_field), second_data.size());
  EXPECT_EQ(read_data(second_data.size()), second_data);

  read_payload_string(name, sizeof(name));
  EXPECT_STREQ(name, "c");
  read_payload_bytes(&flags, 1);
  EXPECT_EQ(flags, ENTRY_SYMLINK);
  read_payload_string(name, sizeof(name));
  EXPECT_STREQ(name, "a");
  read_payload_string(name, sizeof(name));
  EXPECT_STREQ(name, "");  // the end record
}

TEST(PayloadReader, BytesBehindTheEndRecordAreDroppedAtClose) {
  const std::string frame = compress_frame(end_record() + patterned(500000));
  OpenPayload payload(frame);
  char name[ENTRY_NAME_SIZE] = "x";
  read_payload_string(name, sizeof(name));
  EXPECT_STREQ(name, "");
  // ~OpenPayload closes with 131071 decoded and much compressed input unread.
}

// A frame cut short right behind two blocks: 10 raw bytes, then an RLE block
// of 131072 'x'. Decoding both consumes the whole input, and a window can hold
// only 131062 of the 131082 bytes, so the decoder keeps 10 for the next call.
std::string frame_ending_while_the_decoder_holds_data() {
  std::string frame("\x28\xB5\x2F\xFD", 4);  // zstd frame magic
  frame += '\x00';                           // descriptor: no content size, checksum or dictionary
  frame += '\x38';                           // window descriptor: log 17, 131072 bytes
  frame += std::string("\x50\x00\x00", 3);   // block header: 10 << 3 | raw, not last
  frame += "0123456789";                     // its 10 bytes
  frame += std::string("\x02\x00\x10", 3);   // block header: 131072 << 3 | RLE << 1, not last
  frame += 'x';                              // the repeated byte; no further block follows
  return frame;
}

TEST(PayloadReader, AFillAfterTheInputIsUsedUpIsFollowedByAnotherDecodeCall) {
  const std::string frame = frame_ending_while_the_decoder_holds_data();
  const FirstFill fill = first_fill(frame);
  ASSERT_EQ(fill.produced, DECODE_WINDOW_SIZE);
  ASSERT_EQ(fill.consumed, frame.size());  // the input is used up after the first fill

  const std::string expected = "0123456789" + std::string(131072, 'x');
  test::Outcome outcome = run_in_child([&] {
    guard_against_hanging();
    OpenPayload payload(frame);
    // One request: the fill sets window_filled, so the used-up input does
    // not stop the second decode call that brings the decoder's last 10 bytes.
    if (read_bytes(expected.size()) != expected) _exit(3);
    fputs("delivered\n", stdout);
    // The next request finds nothing pending and the input used up: the
    // frame was cut short, so it fails without a decode call.
    read_bytes(1);
  });
  EXPECT_EQ(outcome.exit_code, LAUNCHER_FAILURE_STATUS);
  EXPECT_EQ(outcome.out, "delivered\n" + DECODE_FAILURE);
  EXPECT_EQ(outcome.err, "");
}

TEST(PayloadReader, TheFillFlagDoesNotCarryOverToTheNextRequest) {
  // The decoder still holds 10 bytes after the first fill, but a new request
  // that finds nothing pending and the input used up fails at once.
  const std::string frame = frame_ending_while_the_decoder_holds_data();
  test::Outcome outcome = run_in_child([&] {
    guard_against_hanging();
    OpenPayload payload(frame);
    if (read_bytes(DECODE_WINDOW_SIZE) != "0123456789" + std::string(131062, 'x')) _exit(3);
    fputs("filled\n", stdout);
    read_bytes(10);
  });
  EXPECT_EQ(outcome.exit_code, LAUNCHER_FAILURE_STATUS);
  EXPECT_EQ(outcome.out, "filled\n" + DECODE_FAILURE);
  EXPECT_EQ(outcome.err, "");
}

TEST(PayloadReader, PendingBytesAreTakenInPlaceUpToWhatIsDecoded) {
  const std::string content = patterned(300000, 3);
  const std::string frame = compress_frame(content);
  ASSERT_EQ(first_fill(frame).produced, DECODE_WINDOW_SIZE);
  OpenPayload payload(frame);
  auto in_place = [](size_t most) {
    size_t taken = 0;
    const unsigned char* bytes = take_pending_payload_bytes(most, &taken);
    return std::string(reinterpret_cast<const char*>(bytes), taken);
  };
  // Nothing pending yet: it decodes first, then hands out the start in place.
  EXPECT_EQ(in_place(COPY_CHUNK_SIZE), content.substr(0, COPY_CHUNK_SIZE));
  const size_t ten_left = DECODE_WINDOW_SIZE - 10;
  ASSERT_EQ(read_bytes(ten_left - COPY_CHUNK_SIZE), content.substr(COPY_CHUNK_SIZE, ten_left - COPY_CHUNK_SIZE));
  // 10 pending: those 10 and no more, without decoding.
  EXPECT_EQ(in_place(COPY_CHUNK_SIZE), content.substr(ten_left, 10));
  // Nothing pending: the next fill, at most as much as asked for.
  EXPECT_EQ(in_place(100), content.substr(DECODE_WINDOW_SIZE, 100));
  EXPECT_EQ(in_place(1 << 30), content.substr(DECODE_WINDOW_SIZE + 100, DECODE_WINDOW_SIZE - 100));
}

TEST(PayloadReader, TakingInPlaceFailsAsARequestWouldWhenTheStreamRunsOut) {
  // As for a new request: the decoder still holds 10 bytes, but nothing is
  // pending and the input is used up.
  const std::string frame = frame_ending_while_the_decoder_holds_data();
  test::Outcome outcome = run_in_child([&] {
    guard_against_hanging();
    OpenPayload payload(frame);
    if (read_bytes(DECODE_WINDOW_SIZE) != "0123456789" + std::string(131062, 'x')) _exit(3);
    fputs("filled\n", stdout);
    size_t taken;
    take_pending_payload_bytes(1, &taken);
  });
  EXPECT_EQ(outcome.exit_code, LAUNCHER_FAILURE_STATUS);
  EXPECT_EQ(outcome.out, "filled\n" + DECODE_FAILURE);
  EXPECT_EQ(outcome.err, "");
}

// Reads an entry stream the way the launcher does until the end record.
std::string read_all_entries() { return test::read_entry_stream(); }

TEST(PayloadReader, BrokenStreamsFailWithTheDecodeMessage) {
  const std::string stream = file_record("app", ENTRY_EXECUTABLE, patterned(300000, 5)) +
                             file_record("data", 0, patterned(200000, 6)) + end_record();
  const std::string frame = compress_frame(stream);
  const std::string unended = compress_frame(file_record("app", ENTRY_EXECUTABLE, patterned(1000)));
  std::string corrupt = compress_frame(stream, {.level = 3, .content_size = false});
  // Byte 6 starts the first block header (4 magic, descriptor, window
  // descriptor): block type 3 is reserved, which zstd rejects as corrupt.
  ASSERT_EQ(static_cast<unsigned char>(corrupt[4]) & 0x20, 0);  // not single-segment
  corrupt[6] = static_cast<char>(corrupt[6] | 0x06);
  std::string garbage = "this is not a zstd frame at all";

  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      {"frame cut in the middle", frame.substr(0, frame.size() / 2)},
      // The checksum and the last byte of the last block, which holds the end record.
      {"frame without its last 5 bytes", frame.substr(0, frame.size() - 5)},
      {"complete frame without an end record", unended},
      {"empty compressed stream (trailer 3)", ""},
      {"reserved block type", corrupt},
      {"not a zstd frame", garbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Outcome outcome = run_in_child([&] {
      guard_against_hanging();
      OpenPayload payload(c.frame);
      read_all_entries();
      _exit(3);  // reached the end record: not expected
    });
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_code, LAUNCHER_FAILURE_STATUS);
    EXPECT_EQ(outcome.out, DECODE_FAILURE);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(PayloadReader, AWholeStreamIsReadToItsEndRecord) {
  // The same reading loop delivers the intact stream of the test above byte
  // for byte, a link record and chunks across window fills included.
  const std::string stream = file_record("app", ENTRY_EXECUTABLE, patterned(300000, 5)) +
                             link_record("lib/current", "../data") + file_record("data", 0, patterned(200000, 6)) +
                             end_record();
  OpenPayload payload(compress_frame(stream));
  EXPECT_EQ(read_all_entries(), stream);
}

// Resident bytes of the mapping that begins at `address` (Rss in /proc/self/smaps).
size_t resident_bytes(const void* address) {
  char start[32];
  snprintf(start, sizeof(start), "%lx-", reinterpret_cast<unsigned long>(address));
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') != std::string::npos && line.find(' ') > line.find('-')) {
      inside = line.rfind(start, 0) == 0;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::stoul(line.substr(4)) * 1024;
    }
  }
  ADD_FAILURE() << "no mapping at " << start;
  return 0;
}

TEST(PayloadReader, ConsumedInputPagesOfAFileMappingLeaveTheProcess) {
  // Incompressible content: the frame is as large as the data, 16 MiB.
  std::string content(16 << 20, '\0');
  uint64_t state = 1;
  for (char& byte : content) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    byte = static_cast<char>(state >> 56);
  }
  const std::string payload = attach(compress_frame(file_record("f", 0, content) + end_record(), {.level = 1}));
  test::TempDir directory;
  test::write_file(directory / "payload", payload);
  int descriptor = open((directory / "payload").c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  // Without the release every page read stays resident; with it, about one
  // step of input does (plus what the kernel maps around a fault: it may map
  // a whole large folio of the page cache), and the data arrives all the same.
  for (bool release : {false, true}) {
    void* mapping = mmap(nullptr, payload.size(), PROT_READ, MAP_PRIVATE, descriptor, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    open_payload_reader(static_cast<const unsigned char*>(mapping), payload.size() - PAYLOAD_TRAILER_SIZE);
    if (release) release_consumed_input();
    char name[ENTRY_NAME_SIZE];
    read_payload_string(name, sizeof(name));
    unsigned char flags_and_size[9];
    read_payload_bytes(flags_and_size, sizeof(flags_and_size));
    std::string data(content.size(), '\0');
    for (size_t at = 0; at < data.size(); at += COPY_CHUNK_SIZE) {
      read_payload_bytes(data.data() + at, std::min(COPY_CHUNK_SIZE, data.size() - at));
    }
    read_payload_string(name, sizeof(name));
    EXPECT_EQ(name[0], '\0');
    size_t resident = resident_bytes(mapping);
    close_payload_reader();
    munmap(mapping, payload.size());
    EXPECT_TRUE(data == content) << "release " << release;
    if (release) {
      EXPECT_LE(resident, 4 * INPUT_RELEASE_STEP);
    } else {
      EXPECT_GE(resident, content.size());
    }
  }
  close(descriptor);
}

// ---- Strings and the entry name buffer ----------------------------------------

TEST(PayloadReaderString, ANameOf1023BytesFillsTheBufferExactly) {
  const std::string name(1023, 'n');
  OpenPayload payload(compress_frame(name + '\0' + "rest" + '\0'));
  std::vector<char> buffer(ENTRY_NAME_SIZE + 1, '#');
  read_payload_string(buffer.data(), ENTRY_NAME_SIZE);
  EXPECT_EQ(std::string(buffer.data()), name);
  EXPECT_EQ(buffer[1023], '\0');
  EXPECT_EQ(buffer[1024], '#');  // nothing beyond the buffer
  read_payload_string(buffer.data(), ENTRY_NAME_SIZE);  // the reader stands behind the NUL
  EXPECT_STREQ(buffer.data(), "rest");
}

TEST(PayloadReaderString, ANameWithoutNulInItsFirst1024BytesAborts) {
  for (size_t length : {size_t{1024}, size_t{5000}}) {
    SCOPED_TRACE(length);
    const std::string frame = compress_frame(std::string(length, 'n') + '\0');
    // Shared with the child, so its contents can be examined after the abort.
    constexpr size_t MAPPING = ENTRY_NAME_SIZE + 1;
    void* shared = mmap(nullptr, MAPPING, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    char* buffer = static_cast<char*>(shared);
    memset(buffer, '#', MAPPING);
    test::Outcome outcome = run_in_child([&] {
      OpenPayload payload(frame);
      read_payload_string(buffer, ENTRY_NAME_SIZE);
    });
    EXPECT_EQ(outcome.signal, SIGABRT);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(std::string(buffer, 1023), std::string(1023, 'n'));
    EXPECT_EQ(buffer[1023], '#');  // the last slot is kept for a NUL that never came
    EXPECT_EQ(buffer[1024], '#');  // the guard byte behind the buffer
    munmap(shared, MAPPING);
  }
}

TEST(PayloadReaderString, AnEmptyStringIsJustItsNul) {
  OpenPayload payload(compress_frame(end_record()));
  char buffer[4] = {'#', '#', '#', '#'};
  read_payload_string(buffer, sizeof(buffer));
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], '#');
}

}  // namespace
}  // namespace quobix
