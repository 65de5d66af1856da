// Entry stream pieces and the container around the frame: the byte layouts
// the launcher reads, and the printable form of names for messages.
#include <cstdio>

#include "packer/pack.h"
#include "payload/payload.h"

namespace quobix::packer {

// The bytes are little-endian whatever the host order: 0x0102 gives 02 01 and then six zero bytes.
std::string le64(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// Layout: name, NUL, one flag byte, then an 8-byte size. scan_tree counts the same name+1+1+8+size
// bytes in advance.
std::string file_record_header(std::string_view name, uint8_t flags, uint64_t size) {
  std::string record(name);
  record += '\0';
  record += static_cast<char>(flags);
  record += le64(size);
  return record;
}

std::string file_record(std::string_view name, uint8_t flags, std::string_view data) {
  return file_record_header(name, flags, data.size()) + std::string(data);
}

// A link record has no size field; the target is NUL-terminated like the name.
std::string link_record(std::string_view name, std::string_view target, uint8_t flags) {
  std::string record(name);
  record += '\0';
  record += static_cast<char>(flags);
  record += target;
  record += '\0';
  return record;
}

// A single zero byte, counted as 1 byte in scan_tree's stream_size.
std::string end_record() { return std::string(1, '\0'); }

std::string attach(std::string_view frame) {
  std::string payload(reinterpret_cast<const char*>(PAYLOAD_MAGIC), PAYLOAD_MAGIC_SIZE);
  payload += frame;
  // The trailer counts the magic and the frame, so the payload can be located from the end of the
  // image whatever the launcher's size.
  payload += le64(PAYLOAD_MAGIC_SIZE + frame.size());
  return payload;
}

std::string packed_image(std::string_view launcher, std::string_view frame) {
  return std::string(launcher) + attach(frame);
}

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    // Control bytes, DEL and the backslash itself become \xNN, so a backslash shows as "\x5c".
    // Bytes from 0x80 up pass through unchanged.
    if (ch < 0x20 || ch == 0x7F || ch == '\\') {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\x%02x", ch);
      out += escape;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

std::string in_quotes(std::string_view text) { return "'" + printable(text) + "'"; }

}  // namespace quobix::packer
