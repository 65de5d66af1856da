// Small file utilities and CRC-32 checksums. Each reports only through its
// result; errno stays as the failing call left it. Descriptors opened here are
// closed before returning; streams only by close_stream.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "fs/fs.h"

namespace quobix {

namespace {

// zlib's crc32 takes a 32-bit length; a larger file is fed in chunks of this.
constexpr size_t CHECKSUM_CHUNK_SIZE = size_t{1} << 30;
static_assert(CHECKSUM_CHUNK_SIZE <= UINT32_MAX, "a chunk must fit crc32's length");

}  // namespace

bool read_exactly(FILE* stream, void* destination, size_t count) {
  return fread(destination, 1, count, stream) == count;
}

bool write_exactly(FILE* stream, const void* source, size_t count) {
  return fwrite(source, 1, count, stream) == count;
}

FILE* open_for_writing(const char* path) { return fopen(path, "wb"); }

FILE* open_for_reading(const char* path) { return fopen(path, "rb"); }

bool close_stream(FILE* stream) { return fclose(stream) == 0; }

int64_t stream_size(FILE* stream) {
  if (fseek(stream, 0, SEEK_END) != 0) return -1;
  long size = ftell(stream);
  // A failed rewind leaves the stream at its end.
  if (fseek(stream, 0, SEEK_SET) != 0) return -1;
  return size;
}

int get_path_mode(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0) return -1;
  return static_cast<int>(status.st_mode);
}

bool is_owner_executable(const char* path) {
  int mode = get_path_mode(path);
  return mode != -1 && (mode & S_IXUSR) != 0;
}

bool copy_file_contents(const char* source, const char* destination, mode_t mode) {
  int source_fd = open(source, O_RDONLY);
  if (source_fd < 0) return false;
  // creat truncates an existing destination and leaves its mode alone.
  int destination_fd = creat(destination, mode);
  if (destination_fd < 0) {
    close(source_fd);
    return false;
  }
  // Zeroed first: if fstat fails the size reads as 0 and nothing is copied.
  struct stat status;
  memset(&status, 0, sizeof status);
  (void)fstat(source_fd, &status);

  bool copied = true;
  off_t offset = 0;  // sendfile advances it; the source's own offset stays
  while (offset < status.st_size) {
    ssize_t moved = sendfile(destination_fd, source_fd, &offset, status.st_size - offset);
    if (moved < 0) {
      copied = false;
      break;
    }
    if (moved == 0) break;  // the source got shorter meanwhile
  }
  close(source_fd);
  close(destination_fd);
  return copied;
}

bool unlink_path(const char* path) { return unlink(path) == 0; }

bool rename_path(const char* old_path, const char* new_path) {
  return rename(old_path, new_path) == 0;
}

int last_errno() { return errno; }

uint32_t checksum_of_memory(const void* data, uint32_t length) {
  if (data == nullptr || length == 0) return 0;
  return static_cast<uint32_t>(crc32(0, static_cast<const Bytef*>(data), length));
}

uint32_t checksum_of_file(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
    close(fd);
    return 0;
  }
  size_t size = static_cast<size_t>(end);
  // An empty file cannot be mapped, so it fails here like an unreadable one.
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapping == MAP_FAILED) {
    close(fd);
    return 0;
  }
  // The whole file, also past 4 GiB: crc32's length is 32-bit, so chunks.
  const Bytef* bytes = static_cast<const Bytef*>(mapping);
  uLong checksum = crc32(0, nullptr, 0);
  for (size_t done = 0; done < size;) {
    size_t chunk = size - done < CHECKSUM_CHUNK_SIZE ? size - done : CHECKSUM_CHUNK_SIZE;
    checksum = crc32(checksum, bytes + done, static_cast<uInt>(chunk));
    done += chunk;
  }
  munmap(mapping, size);
  close(fd);
  // 0 is reserved for failure.
  return checksum == 0 ? 1 : static_cast<uint32_t>(checksum);
}

}  // namespace quobix
