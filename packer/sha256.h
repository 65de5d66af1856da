// SHA-256 (FIPS 180-4), enough to key a cache entry by the payload it holds.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quobix::packer {

class Sha256 {
 public:
  Sha256();
  // Feeds bytes; any number of calls.
  void update(std::string_view bytes);
  // The 32-byte digest; the object is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  void block(const uint8_t* data);
  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes fed so far
};

// The digest of `bytes` in one call.
std::array<uint8_t, 32> sha256(std::string_view bytes);

}  // namespace quobix::packer
