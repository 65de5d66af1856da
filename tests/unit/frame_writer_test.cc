// The streaming frame writer: headers, limits, and the same bytes for any number of workers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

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
using test::TempDir;

std::string write_frame(int level, std::optional<uint64_t> pledged, const std::vector<std::string>& pieces,
                        int workers = 2) {
  TempDir dir;
  const std::string path = dir / "frame";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  {
    FrameWriter writer(fd, path, level, pledged, workers);
    uint64_t total = 0;
    for (const std::string& piece : pieces) {
      writer.write(piece);
      total += piece.size();
    }
    writer.finish();
    EXPECT_EQ(writer.bytes_in(), total);
    EXPECT_EQ(static_cast<off_t>(writer.bytes_out()), lseek(fd, 0, SEEK_CUR));
  }
  close(fd);
  return test::read_file(path);
}

TEST(PackFrameWriter, APledgedSmallStreamBecomesASingleSegmentFrame) {
  const std::vector<std::string> pieces = {file_record_header("main", 1, 4), "data", end_record()};
  const std::string content = pieces[0] + pieces[1] + pieces[2];
  const std::string frame = write_frame(19, content.size(), pieces);
  const test::FrameHeader header = frame_header(frame);
  EXPECT_EQ(header.content_size, content.size());
  EXPECT_EQ(header.window_size, content.size());
  EXPECT_EQ(header.checksum, 1u);
  EXPECT_EQ(decompress_frame(frame), content);
}

TEST(PackFrameWriter, TheHighestLevelKeepsTheWindowAt2To27) {
  // Level 22 would choose more for a large input; nothing pledged, so the
  // header shows the window the compressor was set to.
  const std::string frame = write_frame(22, std::nullopt, {std::string(100000, 'q')});
  EXPECT_EQ(frame_header(frame).window_size, 1u << 27);
  EXPECT_EQ(frame_header(frame).checksum, 1u);
}

TEST(PackFrameWriter, LevelsOutsideTheRangeAreRefused) {
  for (int level : {0, -1, 23}) EXPECT_THROW(FrameWriter(-1, "x", level, std::nullopt, 0), PackError) << level;
}

// Text that compresses about as well as a program tree does, but never repeats
// whole: every job of the frame has real work.
std::string varied_text(size_t size) {
  std::string text;
  text.reserve(size + 64);
  uint64_t state = 88172645463325252u;
  while (text.size() < size) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    text += "def function_" + std::to_string(state % 5000) + "(value):\n    return value * " +
            std::to_string(state % 97) + "\n";
  }
  text.resize(size);
  return text;
}

TEST(PackFrameWriter, TheBytesAreTheSameForAnyNumberOfWorkers) {
  // Three jobs at level 3 (8 MiB each), handed in pieces of two sizes.
  const std::string content = varied_text(2 * job_size_for_level(3) + 12345);
  std::vector<std::string> in_small_pieces, in_large_pieces;
  for (size_t at = 0; at < content.size(); at += 100000) in_small_pieces.push_back(content.substr(at, 100000));
  for (size_t at = 0; at < content.size(); at += 3000000) in_large_pieces.push_back(content.substr(at, 3000000));
  const std::string one = write_frame(3, content.size(), in_small_pieces, 1);
  EXPECT_EQ(write_frame(3, content.size(), in_large_pieces, 2), one);
  EXPECT_EQ(write_frame(3, content.size(), in_small_pieces, 3), one);
  EXPECT_EQ(decompress_frame(one), content);
}

TEST(PackFrameWriter, TheJobSizeFollowsTheLevelOnly) {
  EXPECT_EQ(job_size_for_level(3), size_t{1} << 23);    // window 2^21
  EXPECT_EQ(job_size_for_level(19), size_t{1} << 25);   // window 2^23
  EXPECT_EQ(job_size_for_level(22), size_t{1} << 29);   // window 2^27, libzstd's largest job
}

}  // namespace
}  // namespace quobix::packer
