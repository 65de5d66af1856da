// The launch options block: checked and taken apart in place. The launcher
// reads its own block with it, the packer reads back what it wrote.
#include <string.h>

#include "payload/payload.h"

namespace quobix {

uint32_t read_le32(const unsigned char* bytes) {
  // Assembles the value byte by byte, least significant first, so host byte order and alignment do
  // not matter: bytes 01 02 00 00 give 513.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint16_t read_le16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// Does not check the area's end. The caller must first have counted the NULs, as
// read_launch_options does.
const char* next_option_string(const char* text) { return text + strlen(text) + 1; }

bool is_valid_cache_name(const char* name) {
  size_t length = strlen(name);
  // Empty names and names over 64 bytes fail before any character is looked at.
  if (length == 0 || length > CACHE_NAME_MAX) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool read_launch_options(const unsigned char* block, size_t size, LaunchOptions* options) {
  if (size != OPTIONS_BLOCK_SIZE || memcmp(block, OPTIONS_MAGIC, sizeof(OPTIONS_MAGIC)) != 0) return false;
  if (read_le32(block + 8) != OPTIONS_VERSION || read_le32(block + 12) != OPTIONS_BLOCK_SIZE) return false;
  memset(options, 0, sizeof(*options));
  options->argv0_rule = block[16];
  options->cache = (block[17] & OPTION_CACHE) != 0;
  options->argument_count = read_le16(block + 18);
  options->environment_count = read_le16(block + 20);
  size_t used = read_le16(block + 22);
  memcpy(options->cache_key, block + OPTIONS_KEY_OFFSET, OPTIONS_KEY_SIZE);
  // Fields are stored before this check. Rules 0 to 2 pass, and any flag bit other than
  // OPTION_CACHE fails.
  if (options->argv0_rule > ARGV0_INVOKED || (block[17] & ~OPTION_CACHE) != 0) return false;
  if (used > OPTIONS_STRING_AREA_SIZE) return false;

  const char* area = reinterpret_cast<const char*>(block + OPTIONS_HEADER_SIZE);
  options->main_name = options->cache_name = options->arguments = options->environment = "";
  if (used == 0) {
    // The untouched block: nothing else may be set.
    return options->argument_count == 0 && options->environment_count == 0 && !options->cache;
  }
  // Exactly the counted strings, the last one ending at the last used byte.
  size_t expected = 2u + options->argument_count + options->environment_count;
  size_t found = 0;
  // Counts the NULs in the used bytes. When the count matches and the last used byte is a NUL,
  // every string walked below ends inside the area. With no arguments or entries, "app\0\0" with
  // used 5 gives the expected 2.
  for (size_t i = 0; i < used; ++i) found += area[i] == '\0';
  if (found != expected || area[used - 1] != '\0') return false;

  options->main_name = area;
  options->cache_name = next_option_string(options->main_name);
  options->arguments = next_option_string(options->cache_name);
  // The environment strings follow the arguments, so this walk skips argument_count strings from
  // the first argument.
  options->environment = options->arguments;
  for (uint16_t i = 0; i < options->argument_count; ++i) options->environment = next_option_string(options->environment);
  if (options->main_name[0] == '\0') return false;
  // The cache flag and a non-empty cache name must agree both ways.
  if (options->cache != (options->cache_name[0] != '\0')) return false;
  if (options->cache && !is_valid_cache_name(options->cache_name)) return false;
  // Each string left before the used end is an entry, and each entry needs '=' after at least one
  // character: "=x" and "PATH" both fail.
  for (const char* entry = options->environment; entry < area + used; entry = next_option_string(entry)) {
    const char* equals = strchr(entry, '=');
    if (equals == nullptr || equals == entry) return false;
  }
  return true;
}

}  // namespace quobix
