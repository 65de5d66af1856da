// The packing library: record bytes, the frames compress_frame and
// FrameWriter produce, tree scanning and the listing decoder.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader; libzstd is linked statically
#include "packer/pack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <string>
#include <vector>

#include "payload/payload.h"
#include "support/support.h"

namespace quobix::packer {
namespace {

using test::TempDir;
using test::write_file;
using namespace std::string_literals;

// Tests for the packing library: the bytes each record writer emits, the magic-and-trailer
// wrapping that attach and packed_image add, how compress_frame options show up in the zstd frame
// header, FrameWriter streaming to a file descriptor, tree scanning with its main-program and
// length checks, and the listing decoder with its error messages. The helpers header_of and
// decompress read frames back through libzstd, so every frame test checks both the header fields
// and a round trip. write_frame runs FrameWriter against a temporary file, and listing and
// list_error turn list_payload callbacks or exceptions into strings to compare.
ZSTD_frameHeader header_of(const std::string& frame) {
  ZSTD_frameHeader header{};
  EXPECT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  return header;
}

std::string decompress(const std::string& frame) {
  // The content size field sizes the output buffer; frames written without it get a fixed 1 MiB
  // buffer, which is enough for every input these tests make.
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  std::string out(size == ZSTD_CONTENTSIZE_UNKNOWN ? 1 << 20 : size, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  // On a decode error the result is emptied, so the caller's comparison fails instead of matching
  // leftover zero bytes.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// ---- Record bytes -------------------------------------------------------------

TEST(PackRecords, ByteLayout) {
  // le64 puts the least significant byte first, so 0x...0708 begins with 0x08.
  EXPECT_EQ(le64(0x0102030405060708u), "\x08\x07\x06\x05\x04\x03\x02\x01"s);
  EXPECT_EQ(file_record("bin/app", ENTRY_EXECUTABLE, "abc"),
            "bin/app\0"s        // name, NUL
            "\x01"s             // flags: executable
            "\x03\0\0\0\0\0\0\0"s  // size 3, little-endian
            "abc");             // data
  // An empty file still carries its 8-byte size field: 'e', NUL, flags 0, then eight zero bytes
  // and no data.
  EXPECT_EQ(file_record("e", 0, ""), "e\0\0"s + std::string(8, '\0'));  // empty file: size 0, no data
  EXPECT_EQ(link_record("lib/l", "../t"),
            "lib/l\0"s  // name, NUL
            "\x02"s     // flags: link
            "../t\0"s);  // target, NUL
  // An explicit flags argument replaces the plain link value 0x02 in the flags byte.
  EXPECT_EQ(link_record("l", "t", 0x03), "l\0\x03t\0"s);
  EXPECT_EQ(end_record(), "\0"s);
  // file_record_header writes the record without its data, for callers that stream the data
  // afterwards; 1 << 20 is 0x100000, so the size bytes are 00 00 10 00 00 00 00 00.
  EXPECT_EQ(file_record_header("n", 0xFC, 1u << 20), "n\0\xFC\0\0\x10\0\0\0\0\0"s);
}

TEST(PackRecords, AttachAddsMagicAndTrailer) {
  const std::string payload = attach("FRAME");
  // The trailer holds the length of magic plus frame, not counting the trailer itself, so a reader
  // can count back from the end of the image to where the magic starts.
  EXPECT_EQ(payload, "QZV"s             // magic
                     "FRAME"s           // the frame, unchanged
                     "\x08\0\0\0\0\0\0\0"s);  // trailer: 3 + 5
  // packed_image is the launcher bytes followed by exactly what attach returns.
  EXPECT_EQ(packed_image("ELF", "FRAME"), "ELF" + payload);
}

// ---- compress_frame options -------------------------------------------------------

const std::string SMALL = file_record("main", ENTRY_EXECUTABLE, std::string(3000, 'a')) + end_record();

// SMALL is 5 name bytes + 1 flags + 8 size + 3000 data + 1 end = 3015 bytes, and with the defaults
// both the content size and the window equal that.
TEST(PackFrames, DefaultsGiveASingleSegmentFrameWithChecksumAndSize) {
  const std::string frame = compress_frame(SMALL);
  const ZSTD_frameHeader header = header_of(frame);
  EXPECT_EQ(header.frameContentSize, SMALL.size());
  EXPECT_EQ(header.windowSize, SMALL.size());  // single segment: the content is the window
  EXPECT_EQ(header.checksumFlag, 1u);
  EXPECT_EQ(header.dictID, 0u);
  EXPECT_EQ(decompress(frame), SMALL);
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
    const ZSTD_frameHeader header = header_of(frame);
    // The 4096 row means "at most 4096": without a written size zstd shrinks the window to fit the
    // input, and the exact value depends on how it rounds.
    if (row.window == 4096) {
      EXPECT_LE(header.windowSize, 1u << 12);  // shrunk to the known input, no size written
    } else {
      EXPECT_EQ(header.windowSize, row.window);
    }
    EXPECT_EQ(header.frameContentSize, row.size);
    EXPECT_EQ(header.checksumFlag, row.checksum);
    EXPECT_EQ(decompress(frame), SMALL);
  }
}

// The sizes sit on the edges of the width ranges: 255 is below the 2-byte form's base of 256, and
// 65791 = 256 + 65535 is the largest 2-byte value, so 65792 needs 4 bytes.
TEST(PackFrames, ContentSizeFieldWidthsAreValid) {
  // Without single segment the size field is 2, 4 or 8 bytes wide; the
  // 2-byte form stores size - 256.
  for (size_t size : {size_t{0}, size_t{255}, size_t{256}, size_t{65791}, size_t{65792}}) {
    SCOPED_TRACE(size);
    const std::string content(size, 'c');
    // An explicit window log of 18 gives a header with a window descriptor, so the size field
    // widths above are the ones being tested.
    const std::string frame = compress_frame(content, {.window_log = 18});
    const ZSTD_frameHeader header = header_of(frame);
    EXPECT_EQ(header.frameContentSize, size);
    EXPECT_EQ(header.windowSize, 1u << 18);
    EXPECT_EQ(decompress(frame), content);
  }
}

// Each id is tried with and without an explicit window log, because the two header layouts place
// the dictionary id differently.
TEST(PackFrames, ADictionaryIdIsWrittenAndZstdThenWantsTheDictionary) {
  for (uint32_t id : {7u, 0x1234u, 0xDEADBEEFu}) {
    for (int window_log : {0, 20}) {
      SCOPED_TRACE(std::to_string(id) + " " + std::to_string(window_log));
      const std::string frame = compress_frame(SMALL, {.window_log = window_log, .dictionary_id = id});
      EXPECT_EQ(header_of(frame).dictID, id);
      EXPECT_EQ(header_of(frame).frameContentSize, SMALL.size());
      std::string out(SMALL.size(), '\0');
      size_t result = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
      // No dictionary was used to compress, but the header names one, so plain decompression has
      // to refuse with dictionary_wrong rather than succeed.
      ASSERT_TRUE(ZSTD_isError(result));
      EXPECT_EQ(ZSTD_getErrorCode(result), ZSTD_error_dictionary_wrong);
    }
  }
}

TEST(PackFrames, EveryLevelStaysWithinTheLaunchersWindow) {
  // Input of unknown size gets the level's own window, capped at 2^27.
  for (int level : {1, 19, 22}) {
    const std::string frame = compress_frame(SMALL, {.level = level, .content_size = false});
    EXPECT_LE(header_of(frame).windowSize, 1u << 27) << level;
  }
}

// ---- FrameWriter -------------------------------------------------------------------

std::string write_frame(int level, std::optional<uint64_t> pledged, const std::vector<std::string>& pieces) {
  TempDir dir;
  const std::string path = dir / "frame";
  // A fresh file at offset 0, so the later lseek position equals the number of bytes the writer
  // put out.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  {
    // The writer lives in its own block so it is destroyed before the descriptor is closed.
    FrameWriter writer(fd, path, level, pledged, 2);
    uint64_t total = 0;
    for (const std::string& piece : pieces) {
      writer.write(piece);
      total += piece.size();
    }
    writer.finish();
    EXPECT_EQ(writer.bytes_in(), total);
    // bytes_out has to match what actually reached the descriptor, not only what the compressor
    // reported.
    EXPECT_EQ(static_cast<off_t>(writer.bytes_out()), lseek(fd, 0, SEEK_CUR));
  }
  close(fd);
  // The file is read back while dir is still in scope.
  return test::read_file(path);
}

TEST(PackFrameWriter, APledgedSmallStreamBecomesASingleSegmentFrame) {
  // The stream is 4 + 1 + 1 + 8 = 14 header bytes, 4 data bytes and 1 end byte, 19 in all, and
  // that pledge gives a 19-byte single-segment window.
  const std::vector<std::string> pieces = {file_record_header("main", 1, 4), "data", end_record()};
  const std::string content = pieces[0] + pieces[1] + pieces[2];
  const std::string frame = write_frame(19, content.size(), pieces);
  const ZSTD_frameHeader header = header_of(frame);
  EXPECT_EQ(header.frameContentSize, content.size());
  EXPECT_EQ(header.windowSize, content.size());
  EXPECT_EQ(header.checksumFlag, 1u);
  EXPECT_EQ(decompress(frame), content);
}

TEST(PackFrameWriter, TheHighestLevelKeepsTheWindowAt2To27) {
  // Level 22 would choose more for a large input; nothing pledged, so the
  // header shows the window the compressor was set to.
  const std::string frame = write_frame(22, std::nullopt, {std::string(100000, 'q')});
  EXPECT_EQ(header_of(frame).windowSize, 1u << 27);
  EXPECT_EQ(header_of(frame).checksumFlag, 1u);
}

TEST(PackFrameWriter, LevelsOutsideTheRangeAreRefused) {
  // The level is rejected before the descriptor is used, so -1 never gets touched; 1 to 22 is the
  // accepted range.
  for (int level : {0, -1, 23}) EXPECT_THROW(FrameWriter(-1, "x", level, std::nullopt, 0), PackError) << level;
}

// ---- Scanning trees ------------------------------------------------------------------

TEST(PackScan, MainFirstThenBytewiseOrder) {
  TempDir tree;
  mkdir((tree / "bin").c_str(), 0755);
  mkdir((tree / "a").c_str(), 0755);
  mkdir((tree / "a/empty").c_str(), 0755);
  mkdir((tree / "only").c_str(), 0755);
  mkdir((tree / "only/empty").c_str(), 0755);
  write_file(tree / "bin/run", "#!/bin/sh\n", 0644);  // not executable on disk
  write_file(tree / "a.b", "x", 0755);
  write_file(tree / "a/z", "zz", 0644);
  // 0xC3 is above every ASCII byte, so this name sorts last.
  write_file(tree / "\xC3\xA9", "", 0600);  // a UTF-8 name sorts after ASCII
  write_file(tree / "Z", "", 0700);
  symlink("/does/not/exist", (tree / "a/dangling").c_str());

  // The main path is given with a leading ./ and a doubled slash; it comes out normalised as
  // bin/run.
  const TreeScan scan = scan_tree(tree.path(), "./bin//run");
  std::vector<std::string> names;
  for (const TreeEntry& e : scan.entries) names.push_back(e.name);
  // After the main program, names sort by their full bytes: 'Z' (0x5A) comes before 'a', and "a.b"
  // before "a/..." because '.' is 0x2E and '/' is 0x2F.
  EXPECT_EQ(names, (std::vector<std::string>{"bin/run", "Z", "a.b", "a/dangling", "a/z", "\xC3\xA9"}));
  EXPECT_TRUE(scan.entries[0].executable);  // the main program always is
  EXPECT_TRUE(scan.entries[1].executable);  // 0700
  EXPECT_TRUE(scan.entries[2].executable);  // 0755
  EXPECT_TRUE(scan.entries[3].link);
  EXPECT_EQ(scan.entries[3].target, "/does/not/exist");
  EXPECT_FALSE(scan.entries[4].executable);
  EXPECT_EQ(scan.entries[4].size, 2u);
  EXPECT_FALSE(scan.entries[5].executable);
  // Only directories with nothing inside are listed: "only" holds "only/empty", so only the inner
  // one appears, and neither shows up among the entries.
  EXPECT_EQ(scan.empty_directories, (std::vector<std::string>{"a/empty", "only/empty"}));
  // name NUL flags size data for each file, name NUL flags target NUL for the link, end record.
  const uint64_t expected = (7 + 2 + 8 + 10) + (1 + 2 + 8) + (3 + 2 + 8 + 1) + (10 + 2 + 15 + 1) +
                            (3 + 2 + 8 + 2) + (2 + 2 + 8) + 1;
  // Traced: bin/run 7+2+8+10, Z 1+2+8, a.b 3+2+8+1, the link 10+2+15 plus the target's NUL, a/z
  // 3+2+8+2, the 2-byte UTF-8 name 2+2+8, then the 1-byte end record.
  EXPECT_EQ(scan.stream_size, expected);
}

TEST(PackScan, MainProgramRefusals) {
  TempDir tree;
  mkdir((tree / "dir").c_str(), 0755);
  write_file(tree / "dir/app", "x");
  symlink("dir", (tree / "via").c_str());
  symlink("dir/app", (tree / "alias").c_str());
  symlink("/bin/sh", (tree / "outside").c_str());
  struct Row {
    const char* main;
    const char* message;
  } rows[] = {
      {"", "--main is empty"},
      {"/dir/app", "--main '/dir/app' must be relative to the packed directory"},
      {"../x", "--main '../x' leads outside the packed directory"},
      {"dir/../dir/app", "--main 'dir/../dir/app' leads outside the packed directory"},
      {".", "--main '.' names the packed directory itself"},
      {"dir", "--main 'dir' is not a regular file"},
      {"via/app", "--main 'via/app' passes through the symbolic link 'via'"},
      {"alias", "--main 'alias' is a symbolic link, not a regular file"},
      {"outside", "--main 'outside' is a symbolic link, not a regular file"},
      {"dir/app/x", "--main 'dir/app/x': 'dir/app' is not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.main);
    try {
      main_program_name(tree.path(), row.main);
      ADD_FAILURE() << "accepted";
    } catch (const PackError& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
    }
  }
  // A path that does not exist is refused too; its message is not checked here.
  EXPECT_THROW(main_program_name(tree.path(), "missing"), PackError);
  // "." components are dropped when the name is normalised.
  EXPECT_EQ(main_program_name(tree.path(), "./dir/./app"), "dir/app");
}

TEST(PackScan, NameAndTargetLimits) {
  TempDir tree;
  write_file(tree / "m", "");
  // 1023 bytes in two components (the file system allows 255 per component).
  std::string deep;
  // Each pass adds a 200-byte component and creates it: 200, 400, 600, 800, then 1000, which stops
  // the loop because 1000 is not below 823.
  while (deep.size() < 1023 - 200) {
    deep += std::string(199, 'd') + "/";
    mkdir((tree / deep).c_str(), 0755);
  }
  // After the five 200-byte directories, a 23-byte file name brings the path to exactly 1023
  // bytes.
  const std::string longest = deep + std::string(1023 - deep.size(), 'f');
  ASSERT_EQ(longest.size(), 1023u);
  write_file(tree / longest, "");
  symlink(std::string(1023, 't').c_str(), (tree / "link").c_str());
  // Three entries: m, the 1023-byte path and the link; the directories on the way are not empty,
  // so they add no entries.
  EXPECT_EQ(scan_tree(tree.path(), "m").entries.size(), 3u);

  write_file(tree / (longest + "g"), "");  // 1024 bytes
  EXPECT_THROW(scan_tree(tree.path(), "m"), PackError);
  unlink((tree / (longest + "g")).c_str());
  unlink((tree / "link").c_str());
  // A 1024-byte target is one past the limit; the file names are back under 1023 here, so only the
  // link can cause the refusal.
  symlink(std::string(1024, 't').c_str(), (tree / "link").c_str());
  try {
    scan_tree(tree.path(), "m");
    ADD_FAILURE() << "accepted";
  } catch (const PackError& error) {
    EXPECT_EQ(std::string(error.what()), "link target longer than 1023 bytes: 'link'");
  }
}

// ---- Listing ---------------------------------------------------------------------------

std::vector<std::string> listing(const std::string& image) {
  std::vector<std::string> lines;
  list_payload(image, [&](const ListedEntry& e) {
    // The x mark tests flag bit 0 directly, so it appears for links as well as files.
    lines.push_back(e.name + (e.link() ? " -> " + e.target : " " + std::to_string(e.size)) +
                    ((e.flags & 1) ? " x" : ""));
  });
  return lines;
}

std::string list_error(const std::string& image) {
  try {
    // A null callback asks only for the checks and the summary; no throw means the image was
    // accepted.
    list_payload(image, nullptr);
  } catch (const PackError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(PackList, EntriesInStreamOrder) {
  // 0x81 and 0x03 both have bit 0 set, 0xFC does not, and the bytes after the end record must be
  // ignored.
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
  // Index 1 is the first magic byte, right after the one-byte launcher.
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
