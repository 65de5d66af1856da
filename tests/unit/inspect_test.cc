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


std::vector<std::string> listing(const std::string& image) {
  std::vector<std::string> lines;
  list_payload(image, [&](const ListedEntry& e) {
    lines.push_back(e.name + (e.link() ? " -> " + e.target : " " + std::to_string(e.size)) +
                    ((e.flags & 1) ? " x" : ""));
  });
  return lines;
}

std::string list_error(const std::string& image) {
  try {
    list_payload(image, nullptr);
  } catch (const PackError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(PackList, EntriesInStreamOrder) {
  const std::string stream = file_record("app", 0x81, "12345") + link_record("l", "app", 0x03) +
                             file_record("empty", 0xFC, "") + end_record() + "ignored behind the end";
  const std::string image = packed_image("launcher", compress_frame(stream));
  EXPECT_EQ(listing(image), (std::vector<std::string>{"app 5 x", "l -> app x", "empty 0"}));
  const ListSummary summary = list_payload(image, nullptr);
  EXPECT_EQ(summary.entries, 3u);
  EXPECT_EQ(summary.files, 2u);
  EXPECT_EQ(summary.links, 1u);
  EXPECT_EQ(summary.file_bytes, 5u);
  EXPECT_EQ(summary.frame_bytes, compress_frame(stream).size());
}

TEST(PackList, BrokenImagesAreReported) {
  const std::string stream = file_record("app", 1, std::string(300000, 'p')) + end_record();
  const std::string frame = compress_frame(stream);
  std::string bad_magic = packed_image("L", frame);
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

}  // namespace
}  // namespace quobix::packer
