// Reading packed images: the launcher's way and the full check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packer/pack.h"
#include "payload/payload.h"
#include "support/support.h"

namespace quobix::packer {
namespace {

using namespace std::string_literals;
using test::compress_frame;


// Renders each entry that list_payload reports as one line: a link gives "name -> target" and
// anything else gives "name size". A " x" is appended when bit 1 of the flags is set. For example,
// the file "app" with 5 bytes and flags 0x81 becomes "app 5 x".
std::vector<std::string> listing(const std::string& image) {
  std::vector<std::string> lines;
  list_payload(image, [&](const ListedEntry& e) {
    lines.push_back(e.name + (e.link() ? " -> " + e.target : " " + std::to_string(e.size)) +
                    ((e.flags & 1) ? " x" : ""));
  });
  return lines;
}

// Lists the image the launcher's way, with no callback for entries, and returns the PackError text
// or "accepted". The rows compare these strings exactly.
std::string list_error(const std::string& image) {
  try {
    list_payload(image, nullptr);
  } catch (const PackError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(PackList, EntriesInStreamOrder) {
  // Flags 0x81 and 0x03 have the low bit set, so "app" and "l" are listed with " x". Flags 0xFC
  // have it clear. The listing passes these extra bits, while the full check below refuses 0x81.
  // The text after the end record is never reached.
  const std::string stream = file_record("app", 0x81, "12345") + link_record("l", "app", 0x03) +
                             file_record("empty", 0xFC, "") + end_record() + "ignored behind the end";
  const std::string image = packed_image("launcher", compress_frame(stream));
  EXPECT_EQ(listing(image), (std::vector<std::string>{"app 5 x", "l -> app x", "empty 0"}));
  const ListSummary summary = list_payload(image, nullptr);
  EXPECT_EQ(summary.entries, 3u);
  // Two files ("app" and "empty") and one link. Only "app" has data, which gives file_bytes 5.
  EXPECT_EQ(summary.files, 2u);
  EXPECT_EQ(summary.links, 1u);
  EXPECT_EQ(summary.file_bytes, 5u);
  // frame_bytes counts the compressed frame alone, without the launcher, magic or trailer.
  EXPECT_EQ(summary.frame_bytes, compress_frame(stream).size());
}

TEST(PackList, BrokenImagesAreReported) {
  // 300000 data bytes, so cutting the frame in half stops it inside the file's data.
  const std::string stream = file_record("app", 1, std::string(300000, 'p')) + end_record();
  const std::string frame = compress_frame(stream);
  std::string bad_magic = packed_image("L", frame);
  // The launcher "L" is one byte, so byte 1 is the first byte of the payload's magic. Changing it
  // makes the payload unrecognisable, not broken.
  bad_magic[1] = 'q';
  struct Row {
    const char* what;
    std::string image;
    std::string message;
  } rows[] = {
      {"empty file", "", "not a packed file (no attached payload found)"},
      {"plain file", "#!/bin/sh\necho hello\n", "not a packed file (no attached payload found)"},
      {"wrong magic", bad_magic, "not a packed file (no attached payload found)"},
      {"trailer 3", "L" + attach(""), "the compressed payload is cut short"},
      {"no end record", packed_image("L", compress_frame(file_record("app", 1, "x"))),
       "the payload has no end record"},
      {"cut short", packed_image("L", frame.substr(0, frame.size() / 2)), "the compressed payload is cut short"},
      {"not zstd", packed_image("L", "garbage, not a frame"),
       "the compressed payload is broken: Unknown frame descriptor"},
      {"dictionary", packed_image("L", compress_frame(stream, {.dictionary_id = 9})),
       "the compressed payload is broken: Dictionary mismatch"},
      {"name too long", packed_image("L", compress_frame(std::string(1024, 'n') + '\0')),
       "entry 1: name longer than 1023 bytes (the launcher would abort)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(list_error(row.image), row.message);
  }
}

// Runs the full check with no callbacks. Like list_error, it returns the error text or "accepted".
std::string full_check_error(const std::string& image) {
  try {
    read_payload(image, {}, Check::FULL);
  } catch (const PackError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(PackInspect, TheFullCheckFindsWhatTheLauncherWouldTripOver) {
  // The first entry is the main program and must be a regular file marked ENTRY_EXECUTABLE. Each
  // row below reuses it, so any defect it adds belongs to entry 2.
  const std::string main = file_record("app", ENTRY_EXECUTABLE, "#!/bin/sh\n");
  const std::string frame = compress_frame(main + end_record());
  struct Row {
    const char* what;
    std::string image;
    std::string message;
  } rows[] = {
      {"a good payload", packed_image("L", frame), "accepted"},
      {"no entries", packed_image("L", compress_frame(end_record())), "the payload holds no entries"},
      {"an absolute name", packed_image("L", compress_frame(main + file_record("/etc/x", 0, "") + end_record())),
       "entry 2 '/etc/x': the name begins with \"/\""},
      {"a .. component", packed_image("L", compress_frame(main + link_record("a/../../b", "t") + end_record())),
       "entry 2 'a/../../b': the name holds a \"..\" component"},
      {"a trailing ..", packed_image("L", compress_frame(main + file_record("a/..", 0, "") + end_record())),
       "entry 2 'a/..': the name holds a \"..\" component"},
      {"unknown flags", packed_image("L", compress_frame(main + file_record("x", 0x81, "") + end_record())),
       "entry 2 'x': unknown flags 0x81"},
      {"a link first", packed_image("L", compress_frame(link_record("app", "/bin/sh") + end_record())),
       "entry 1 'app': the main program is a link, not a regular file"},
      {"a main program not executable", packed_image("L", compress_frame(file_record("app", 0, "x") + end_record())),
       "entry 1 'app': the main program is not marked executable"},
      {"data behind the end record", packed_image("L", compress_frame(main + end_record() + "more")),
       "data behind the end record"},
      // Frames are one stream: a second frame's bytes come after the end record.
      {"a second frame", packed_image("L", frame + compress_frame("more")), "data behind the end record"},
      {"bytes that are no frame behind the last", packed_image("L", frame + "more"),
       "bytes behind the compressed frame"},
      {"no checksum match", packed_image("L", frame.substr(0, frame.size() - 1) + char(frame.back() ^ 1)),
       "the compressed payload is broken: Restored data doesn't match checksum"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(full_check_error(row.image), row.message);
  }
  // The launcher's way reads none of it but the records up to the end.
  EXPECT_EQ(list_error(packed_image("L", compress_frame(main + end_record() + "more"))), "accepted");
}

TEST(PackInspect, TheSummaryDescribesThePayload) {
  const std::string stream = file_record("app", ENTRY_EXECUTABLE, "12345") + link_record("l", "app") + end_record();
  const std::string frame = compress_frame(stream, {.window_log = 20});
  const ListSummary summary = read_payload(packed_image("launcher", frame), {}, Check::FULL);
  // image_bytes is the length of the launcher part, which is the 8 characters of "launcher".
  EXPECT_EQ(summary.image_bytes, 8u);
  EXPECT_EQ(summary.frame_bytes, frame.size());
  EXPECT_EQ(summary.stream_bytes, stream.size());
  // A window_log of 20 gives a window of 1 << 20 = 1048576 bytes.
  EXPECT_EQ(summary.window_size, 1u << 20);
  EXPECT_EQ(summary.main_program, "app");
  std::string data;
  // The second callback receives file data in pieces and is appended to. The link contributes
  // nothing, so only "12345" arrives.
  read_payload(packed_image("launcher", frame), {nullptr, [&](std::string_view bytes) { data += bytes; }}, Check::FULL);
  EXPECT_EQ(data, "12345");
}

}  // namespace
}  // namespace quobix::packer
