// The attached payload's frame of reference: the trailer at the very end of
// the file locates the magic, and nothing else of the file is looked at.
#include <string.h>

#include "payload/payload.h"

namespace quobix {

uint64_t read_le64(const unsigned char* bytes) {
  uint64_t value;
  memcpy(&value, bytes, sizeof(value));  // any alignment
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap64(value);
#endif
  return value;
}

uint64_t read_payload_trailer(const unsigned char* file, uint64_t size) {
  if (size < PAYLOAD_TRAILER_SIZE) return 0;  // no trailer; 0 fails the header check
  return read_le64(file + size - PAYLOAD_TRAILER_SIZE);
}

bool payload_header_is_valid(const unsigned char* file, uint64_t size, uint64_t payload_length) {
  if (size < PAYLOAD_TRAILER_SIZE) return false;
  // Compared against size - 8 rather than adding to payload_length, which
  // would wrap for trailer values near 2^64.
  if (payload_length < PAYLOAD_MAGIC_SIZE || payload_length > size - PAYLOAD_TRAILER_SIZE) return false;
  const unsigned char* payload_start = file + (size - PAYLOAD_TRAILER_SIZE - payload_length);
  for (size_t i = 0; i < PAYLOAD_MAGIC_SIZE; ++i) {
    if (payload_start[i] != PAYLOAD_MAGIC[i]) return false;
  }
  return true;
}

}  // namespace quobix
