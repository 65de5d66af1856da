// SHA-256 against the FIPS 180-4 example vectors, fed whole and in pieces.
#include "packer/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace quobix::packer {
namespace {

// Writes each byte high nibble first in lowercase, so 32 bytes give 64 characters.
std::string hex(const std::array<uint8_t, 32>& digest) {
  static const char HEX[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) text += std::string{HEX[byte >> 4], HEX[byte & 15]};
  return text;
}

struct Vector {
  std::string input;
  const char* digest;
};

TEST(Sha256, KnownVectorsWholeAndInPieces) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: padding spills into a second block
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.input.substr(0, 16));
    EXPECT_EQ(hex(sha256(v.input)), v.digest);
    // The sizes sit around the 64-byte block: 63 and 65 leave a partial block that the next update
    // must join, 64 fills blocks exactly, and 1 feeds single bytes.
    for (size_t piece : {1u, 63u, 64u, 65u}) {
      Sha256 hash;
      // The last piece may be shorter than the others, because substr clamps it to the bytes that
      // remain.
      for (size_t at = 0; at < v.input.size(); at += piece) hash.update(std::string_view(v.input).substr(at, piece));
      EXPECT_EQ(hex(hash.finish()), v.digest) << "pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace quobix::packer
