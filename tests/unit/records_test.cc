// The packing library's byte layouts: records, magic and trailer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packer/pack.h"
#include "payload/payload.h"
#include "support/support.h"

namespace quobix::packer {
namespace {

using namespace std::string_literals;


TEST(PackRecords, ByteLayout) {
  EXPECT_EQ(le64(0x0102030405060708u), "\x08\x07\x06\x05\x04\x03\x02\x01"s);
  EXPECT_EQ(file_record("bin/app", ENTRY_EXECUTABLE, "abc"),
            "bin/app\0"s        // name, NUL
            "\x01"s             // flags: executable
            "\x03\0\0\0\0\0\0\0"s  // size 3, little-endian
            "abc");             // data
  EXPECT_EQ(file_record("e", 0, ""), "e\0\0"s + std::string(8, '\0'));  // empty file: size 0, no data
  EXPECT_EQ(link_record("lib/l", "../t"),
            "lib/l\0"s  // name, NUL
            "\x02"s     // flags: link
            "../t\0"s);  // target, NUL
  EXPECT_EQ(link_record("l", "t", 0x03), "l\0\x03t\0"s);
  EXPECT_EQ(end_record(), "\0"s);
  EXPECT_EQ(file_record_header("n", 0xFC, 1u << 20), "n\0\xFC\0\0\x10\0\0\0\0\0"s);
}

TEST(PackRecords, AttachAddsMagicAndTrailer) {
  const std::string payload = attach("FRAME");
  EXPECT_EQ(payload, "QZV"s             // magic
                     "FRAME"s           // the frame, unchanged
                     "\x08\0\0\0\0\0\0\0"s);  // trailer: 3 + 5
  EXPECT_EQ(packed_image("ELF", "FRAME"), "ELF" + payload);
}

}  // namespace
}  // namespace quobix::packer
