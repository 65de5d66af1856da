// File utilities and CRC-32 checksums on real temporary files.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "support/support.h"

namespace quobix {
namespace {

using test::path_exists;
using test::read_file;
using test::TempDir;
using test::write_file;

uint32_t zlib_crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string little_endian(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

// `prefix` followed by the 4 bytes that make its CRC-32 exactly 0. The CRC is
// affine over GF(2) in the appended word x: crc(prefix + x) = crc(prefix + 0)
// ^ L(x) with L linear, so x solves L(x) = crc(prefix + 0), found by
// elimination over the 32 single-bit words.
std::string with_zero_crc(const std::string& prefix) {
  const uint32_t constant = zlib_crc(prefix + little_endian(0));
  uint32_t value[32] = {}, combination[32] = {};  // reduced L-images by top bit
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t v = zlib_crc(prefix + little_endian(uint32_t{1} << bit)) ^ constant;
    uint32_t c = uint32_t{1} << bit;
    for (int top = 31; top >= 0 && v != 0; --top) {
      if (!(v >> top & 1)) continue;
      if (value[top] == 0) {
        value[top] = v;
        combination[top] = c;
        break;
      }
      v ^= value[top];
      c ^= combination[top];
    }
  }
  uint32_t target = constant, x = 0;
  for (int top = 31; top >= 0; --top) {
    if (target >> top & 1) {
      target ^= value[top];
      x ^= combination[top];
    }
  }
  return prefix + little_endian(x);
}

std::string random_bytes(size_t size) {
  std::mt19937 generator(1234);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

TEST(Streams, ReadWriteOpenClose) {
  TempDir tmp;
  write_file(tmp / "abc", "abc");
  char buffer[8] = {};

  FILE* in = open_for_reading((tmp / "abc").c_str());
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(read_exactly(in, buffer, 0));                   // nothing asked: true
  EXPECT_TRUE(read_exactly(in, buffer, 2));                   // "ab"
  EXPECT_FALSE(read_exactly(in, buffer, 5));                  // only "c" is left
  EXPECT_EQ(buffer[0], 'c');                                  // ...and it was read
  EXPECT_FALSE(write_exactly(in, "x", 1));                    // read-only stream
  EXPECT_TRUE(write_exactly(in, "x", 0));                     // nothing to write: true
  EXPECT_TRUE(close_stream(in));

  EXPECT_EQ(open_for_reading((tmp / "missing").c_str()), nullptr);
  EXPECT_EQ(last_errno(), ENOENT);

  // Writing truncates what was there.
  FILE* out = open_for_writing((tmp / "abc").c_str());
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(write_exactly(out, "xy", 2));
  EXPECT_TRUE(close_stream(out));
  EXPECT_EQ(read_file(tmp / "abc"), "xy");

  // Buffered data that cannot be flushed makes the close fail.
  FILE* full = open_for_writing("/dev/full");
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(write_exactly(full, "x", 1));
  EXPECT_FALSE(close_stream(full));
  EXPECT_EQ(last_errno(), ENOSPC);
}

TEST(Streams, SizeLeavesTheStreamAtItsStart) {
  TempDir tmp;
  write_file(tmp / "empty", "");
  write_file(tmp / "five", "12345");
  struct Case {
    const char* name;
    int64_t size;
    size_t read_first;  // bytes read before asking, to move the position
  } cases[] = {
      {"empty", 0, 0},
      {"five", 5, 2},
  };
  for (const Case& c : cases) {
    FILE* stream = open_for_reading((tmp / c.name).c_str());
    ASSERT_NE(stream, nullptr);
    char buffer[8];
    ASSERT_TRUE(read_exactly(stream, buffer, c.read_first));
    EXPECT_EQ(stream_size(stream), c.size) << c.name;
    EXPECT_EQ(ftell(stream), 0) << c.name;
    fclose(stream);
  }

  // A pipe cannot seek.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* pipe_stream = fdopen(fds[0], "rb");
  EXPECT_EQ(stream_size(pipe_stream), -1);
  fclose(pipe_stream);
  close(fds[1]);
}

TEST(PathModes, StatFollowsLinksAndOnlyTheOwnerBitCounts) {
  TempDir tmp;
  write_file(tmp / "plain", "", 0644);
  write_file(tmp / "tool", "", 0744);
  write_file(tmp / "group_only", "", 0070);
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
  ASSERT_EQ(chmod((tmp / "dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink("tool", (tmp / "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tmp / "dangling").c_str()), 0);
  struct Case {
    const char* name;
    int mode;
    bool executable;
  } cases[] = {
      {"plain", S_IFREG | 0644, false},
      {"tool", S_IFREG | 0744, true},
      {"group_only", S_IFREG | 0070, false},  // execute bits of others don't count
      {"dir", S_IFDIR | 0700, true},          // searchable by its owner
      {"link", S_IFREG | 0744, true},         // the target's mode, not the link's
      {"dangling", -1, false},
      {"missing", -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_path_mode((tmp / c.name).c_str()), c.mode) << c.name;
    EXPECT_EQ(is_owner_executable((tmp / c.name).c_str()), c.executable) << c.name;
  }
}

TEST(CopyFileContents, Cases) {
  TempDir tmp;
  const std::string big = random_bytes(5 << 20);  // a few MiB
  write_file(tmp / "big", big);
  write_file(tmp / "small", "new");
  write_file(tmp / "empty", "");
  write_file(tmp / "existing", "old and longer", 0600);
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
  mode_t mask = umask(0);
  umask(mask);

  struct Case {
    const char* source;
    const char* destination;
    bool result;
    int mode;  // of the destination afterwards; -1: must not exist
  } cases[] = {
      {"big", "big_copy", true, static_cast<int>(0751 & ~mask)},  // new file: the mode, less umask
      {"small", "existing", true, 0600},       // truncated and refilled, mode kept
      {"empty", "empty_copy", true, static_cast<int>(0751 & ~mask)},
      {"missing", "from_missing", false, -1},  // source cannot be opened: nothing created
      {"small", "no/such/dir", false, -1},     // destination cannot be created
      {"dir", "from_dir", false, static_cast<int>(0751 & ~mask)},  // sendfile refuses a directory
  };
  for (const Case& c : cases) {
    const std::string destination = tmp / c.destination;
    EXPECT_EQ(copy_file_contents((tmp / c.source).c_str(), destination.c_str(), 0751), c.result)
        << c.source;
    int mode = get_path_mode(destination.c_str());
    EXPECT_EQ(mode == -1 ? -1 : mode & 07777, c.mode) << c.source;
    if (c.result) {
      EXPECT_EQ(read_file(destination), read_file(tmp / c.source)) << c.source;
    }
  }
}

TEST(PathOperations, UnlinkRenameAndErrno) {
  TempDir tmp;
  write_file(tmp / "a", "a");
  EXPECT_TRUE(rename_path((tmp / "a").c_str(), (tmp / "b").c_str()));
  EXPECT_FALSE(path_exists(tmp / "a"));
  EXPECT_EQ(read_file(tmp / "b"), "a");
  EXPECT_FALSE(rename_path((tmp / "a").c_str(), (tmp / "c").c_str()));
  EXPECT_EQ(last_errno(), ENOENT);
  EXPECT_TRUE(unlink_path((tmp / "b").c_str()));
  EXPECT_FALSE(path_exists(tmp / "b"));
  EXPECT_FALSE(unlink_path((tmp / "b").c_str()));
  EXPECT_EQ(last_errno(), ENOENT);
}

TEST(Checksums, OfMemory) {
  const std::string check = "123456789";
  EXPECT_EQ(checksum_of_memory(nullptr, 5), 0u);
  EXPECT_EQ(checksum_of_memory(check.data(), 0), 0u);
  EXPECT_EQ(checksum_of_memory(check.data(), 9), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(checksum_of_memory("a", 1), 0xE8B7BE43u);
}

TEST(Checksums, OfFile) {
  TempDir tmp;
  const std::string zero = with_zero_crc("a payload whose checksum comes out as zero");
  ASSERT_EQ(zlib_crc(zero), 0u);
  write_file(tmp / "check", "123456789");
  write_file(tmp / "empty", "");
  write_file(tmp / "zero", zero);
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
  struct Case {
    const char* name;
    uint32_t checksum;
  } cases[] = {
      {"check", 0xCBF43926u},
      {"zero", 1u},    // a real CRC of 0 would read as failure
      {"empty", 0u},   // cannot be mapped
      {"missing", 0u},
      {"dir", 0u},     // cannot be mapped
  };
  for (const Case& c : cases)
    EXPECT_EQ(checksum_of_file((tmp / c.name).c_str()), c.checksum) << c.name;
}

TEST(Checksums, OfAFileOverFourGibibytesCoversItAll) {
  TempDir tmp;  // removes the file however the test ends
  const std::string path = tmp / "sparse";
  const std::string head = "head", tail = "tail";
  const uint64_t size = (uint64_t{4} << 30) + 20;  // size mod 2^32 = 20
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(fd, head.data(), 4, 0), 4);
    ASSERT_EQ(pwrite(fd, tail.data(), 4, static_cast<off_t>(size - 4)), 4);
    close(fd);
  }
  // Expected without reading the file: head, then zeros, then tail, joined
  // with crc32_combine over 1 MiB blocks of zeros.
  const std::string mebibyte(1 << 20, '\0');
  const uLong zeros_crc = zlib_crc(mebibyte);
  uLong expected = zlib_crc(head);
  uint64_t zeros = size - 8;
  for (; zeros >= mebibyte.size(); zeros -= mebibyte.size())
    expected = crc32_combine(expected, zeros_crc, static_cast<z_off_t>(mebibyte.size()));
  expected = crc32(expected, reinterpret_cast<const Bytef*>(mebibyte.data()), static_cast<uInt>(zeros));
  expected = crc32(expected, reinterpret_cast<const Bytef*>(tail.data()), 4);

  // What a 32-bit length would give: only the first 20 bytes.
  const uint32_t truncated = zlib_crc(head + std::string(16, '\0'));
  ASSERT_NE(expected, truncated);
  EXPECT_EQ(checksum_of_file(path.c_str()), expected);
}

}  // namespace
}  // namespace quobix
