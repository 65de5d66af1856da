// Unpacking without running: the launcher's refusals, and nothing written
// outside the destination or left behind by a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "packer/pack.h"
#include "payload/payload.h"
#include "support/support.h"

namespace quobix::packer {
namespace {

using test::compress_frame;
using test::TempDir;

// Returns the PackError message, or "accepted" when extraction finishes; any other exception
// escapes and fails the test.
std::string extract_error(const std::string& file, const std::string& directory) {
  try {
    extract_packed_file(file, directory);
  } catch (const PackError& error) {
    return error.what();
  }
  return "accepted";
}

// Entries count from 1, so the main program is entry 1 and the offending record is entry 2 or 3.
TEST(PackExtract, RefusalsWriteNothingOutside) {
  const std::string main = file_record("app", ENTRY_EXECUTABLE, "#!/bin/sh\n");
  struct Row {
    const char* what;
    std::string stream;   // {OUTSIDE} stands for a directory beside the destination
    std::string message;  // after "FILE: "
  } rows[] = {
      {"an absolute name", main + file_record("{OUTSIDE}/f", 0, "x"), "entry 2 '{OUTSIDE}/f': the name begins with \"/\""},
      {"a .. component", main + file_record("../outside/f", 0, "x"),
       "entry 2 '../outside/f': the name holds a \"..\" component"},
      {"a path through an unpacked link", main + link_record("l", "{OUTSIDE}") + file_record("l/f", 0, "x"),
       "entry 3 'l/f': the name leads through 'l', which is not a directory"},
      {"a path through a relative link", main + link_record("d/l", "../..") + file_record("d/l/outside/f", 0, "x"),
       "entry 3 'd/l/outside/f': the name leads through 'd/l', which is not a directory"},
      {"a path through a file", main + file_record("f", 0, "x") + file_record("f/g", 0, "x"),
       "entry 3 'f/g': the name leads through 'f', which is not a directory"},
      {"a name ending in /", main + file_record("dir/", 0, "x"), "entry 2 'dir/': the name does not end in a file name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    // The outside directory sits beside the destination in the same temporary directory, so any
    // escape would land in it.
    const std::string outside = dir / "outside", destination = dir / "unpacked", file = dir / "app";
    // Only outside is created; the destination must still be absent after a refusal.
    mkdir(outside.c_str(), 0755);
    auto expand = [&](std::string text) {
      // 9 is the length of "{OUTSIDE}"; each occurrence is replaced by the real path, in the
      // stream and the message alike.
      for (size_t at; (at = text.find("{OUTSIDE}")) != std::string::npos;) text.replace(at, 9, outside);
      return text;
    };
    // The records end with an end record, are compressed into one frame and packed behind the
    // launcher "L".
    test::write_file(file, packed_image("L", compress_frame(expand(row.stream) + end_record())));
    EXPECT_EQ(extract_error(file, destination), file + ": " + expand(row.message));
    // A refusal leaves outside empty and the destination uncreated, even when earlier entries were
    // valid.
    EXPECT_EQ(test::directory_names(outside), std::vector<std::string>{});
    EXPECT_FALSE(test::path_exists(destination));
  }
}

TEST(PackExtract, LaterEntriesReplaceEarlierOnesAsTheLauncherDoes) {
  TempDir dir;
  const std::string outside = dir / "outside", destination = dir / "unpacked", file = dir / "app";
  test::write_file(outside, "must stay");
  // The file f must replace the link to outside rather than write through it; g goes the other
  // way, file then link.
  const std::string stream = file_record("app", ENTRY_EXECUTABLE, "#!/bin/sh\n") +
                             link_record("f", outside) + file_record("f", 0, "replaces the link") +
                             file_record("g", 0, "first") + link_record("g", "target") + end_record();
  test::write_file(file, packed_image("L", compress_frame(stream)));
  EXPECT_EQ(extract_error(file, destination), "accepted");
  EXPECT_EQ(test::read_file(outside), "must stay");
  EXPECT_EQ(test::read_file(destination + "/f"), "replaces the link");
  // Zeroed and read with one byte less than its size, so the link text stays terminated; 6 is the
  // length of "target".
  char target[16] = {};
  EXPECT_EQ(readlink((destination + "/g").c_str(), target, sizeof(target) - 1), 6);
  EXPECT_STREQ(target, "target");
}

TEST(PackExtract, AFailureKeepsAnEmptyDestinationEmpty) {
  TempDir dir;
  const std::string destination = dir / "unpacked", file = dir / "app";
  // A destination that already exists and is empty must survive the failure and stay empty.
  mkdir(destination.c_str(), 0755);
  std::string frame = compress_frame(file_record("app", ENTRY_EXECUTABLE, std::string(200000, 'a')) + end_record());
  frame.back() ^= 1;  // the checksum fails only at the very end
  test::write_file(file, packed_image("L", frame));
  // The text after the last colon is zstd's own error text for a checksum mismatch.
  EXPECT_EQ(extract_error(file, destination),
            file + ": the compressed payload is broken: Restored data doesn't match checksum");
  EXPECT_TRUE(test::path_exists(destination));
  EXPECT_EQ(test::directory_names(destination), std::vector<std::string>{});
}

}  // namespace
}  // namespace quobix::packer
