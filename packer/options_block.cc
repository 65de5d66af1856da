// The launch options block on the packer's side. The layout is the core's
// (payload/payload.h); the core's own reader checks what is written here.
#include "packer/options_block.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "packer/pack.h"
#include "packer/sha256.h"
#include "payload/payload.h"

namespace quobix::packer {
namespace {

constexpr const char* ARGV0_NAMES[] = {"packed", "program", "invoked"};

// Stores the low `width` bytes of `value`, least significant first: value 0x0102 with width 2 puts
// 0x02 at `offset` and 0x01 after it. The caller keeps `offset + width` inside the block.
void put_le(std::string& block, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) block[offset + i] = static_cast<char>(value >> (8 * i));
}

// The reverse of put_le: bytes {0x02, 0x01} with width 2 give 0x0102.
uint64_t get_le(const unsigned char* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

// Exactly `size` bytes at `offset`, or false.
bool read_at(int fd, uint64_t offset, void* destination, size_t size) {
  auto* out = static_cast<char*>(destination);
  while (size > 0) {
    // pread leaves the file position alone and may return fewer bytes, so the loop asks again for
    // the rest. An interrupted call is retried, and end of file (0) fails.
    ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n, offset += static_cast<uint64_t>(n), size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The index in ARGV0_NAMES is the rule itself, so "program" gives 1.
std::optional<uint8_t> parse_argv0_rule(std::string_view name) {
  for (uint8_t rule = 0; rule < 3; ++rule) {
    if (name == ARGV0_NAMES[rule]) return rule;
  }
  return std::nullopt;
}

// A rule read back from a file may be out of range; it is shown as "?" instead of indexing past
// the table.
const char* argv0_rule_name(uint8_t rule) { return rule < 3 ? ARGV0_NAMES[rule] : "?"; }

std::string cache_name_for(const LaunchSettings& settings, const std::string& output) {
  std::string name = settings.cache_name.value_or("");
  bool given = !name.empty();
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is used:
  // "out/app" gives "app", "app" stays "app". A given empty name also ends up here.
  if (!given) name = output.substr(output.rfind('/') + 1);
  if (!is_valid_cache_name(name.c_str())) {
    throw PackError("cache name " + in_quotes(name) + (given ? "" : " (the output's name)") +
                    " must be 1 to 64 letters, digits, '.', '_' or '-'" + (given ? "" : "; give one with --cache=NAME"));
  }
  return name;
}

void check_environment_entries(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // "=VALUE" is refused, but "NAME=" (empty value) and values holding more '=' pass.
    size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0)
      throw PackError("--env " + in_quotes(entry) + " is not NAME=VALUE");
  }
}

std::string encode_options_block(const LaunchSettings& settings) {
  std::string block(OPTIONS_BLOCK_SIZE, '\0');
  memcpy(block.data(), OPTIONS_MAGIC, sizeof(OPTIONS_MAGIC));
  put_le(block, 8, OPTIONS_VERSION, 4);
  put_le(block, 12, OPTIONS_BLOCK_SIZE, 4);
  // Default settings leave everything past the 16-byte header zero.
  if (!settings.any()) return block;  // the untouched block

  // The order is main name, cache name (empty when not set), arguments, then environment, each
  // ending in NUL. The decoder walks them by the counts below. Example: main "bin/app", no cache,
  // one argument "-v" gives "bin/app\0\0-v\0", 12 bytes.
  std::string strings = settings.main_name + '\0' + settings.cache_name.value_or("") + '\0';
  for (const std::string& argument : settings.arguments) strings += argument + '\0';
  for (const std::string& entry : settings.environment) strings += entry + '\0';
  // The check runs before any field is set, so an oversized set of options yields no partial
  // block.
  if (strings.size() > OPTIONS_STRING_AREA_SIZE) {
    throw PackError("the launch options take " + std::to_string(strings.size()) +
                    " bytes (main program name, cache name, arguments and environment, each with a NUL); the "
                    "launcher's block holds " + std::to_string(OPTIONS_STRING_AREA_SIZE));
  }
  block[16] = static_cast<char>(settings.argv0);
  // The cache flag is set only when a cache name is present, even an empty one.
  block[17] = settings.cache_name ? static_cast<char>(OPTION_CACHE) : 0;
  put_le(block, 18, settings.arguments.size(), 2);
  put_le(block, 20, settings.environment.size(), 2);
  put_le(block, 22, strings.size(), 2);
  // The key is all zeros until write_launch_options sets it from the written payload. Its size is
  // fixed, so a zero key does not change whether the block fits.
  memcpy(block.data() + OPTIONS_KEY_OFFSET, settings.cache_key.data(), OPTIONS_KEY_SIZE);
  memcpy(block.data() + OPTIONS_HEADER_SIZE, strings.data(), strings.size());
  return block;
}

std::optional<LaunchSettings> decode_options_block(std::string_view block) {
  LaunchOptions options;
  // The core's own reader checks the header, counts and strings. Its refusal is passed on as
  // nullopt.
  if (!read_launch_options(reinterpret_cast<const unsigned char*>(block.data()), block.size(), &options))
    return std::nullopt;
  LaunchSettings settings;
  settings.argv0 = options.argv0_rule;
  settings.main_name = options.main_name;
  if (options.cache) settings.cache_name = options.cache_name;
  const char* text = options.arguments;
  // Each string starts right after the previous one's NUL, and the counts come from the block.
  for (uint16_t i = 0; i < options.argument_count; ++i, text = next_option_string(text)) settings.arguments.push_back(text);
  text = options.environment;
  for (uint16_t i = 0; i < options.environment_count; ++i, text = next_option_string(text))
    settings.environment.push_back(text);
  memcpy(settings.cache_key.data(), options.cache_key, OPTIONS_KEY_SIZE);
  return settings;
}

std::optional<uint64_t> find_options_block(int fd) {
  Elf64_Ehdr header;
  if (!read_at(fd, 0, &header, sizeof(header))) return std::nullopt;
  const auto* raw = reinterpret_cast<const unsigned char*>(&header);
  if (memcmp(raw, ELFMAG, SELFMAG) != 0 || raw[EI_CLASS] != ELFCLASS64 || raw[EI_DATA] != ELFDATA2LSB)
    return std::nullopt;
  // Fields read as little-endian bytes, whatever the machine running the packer.
  const uint64_t section_offset = get_le(raw + offsetof(Elf64_Ehdr, e_shoff), 8);
  const uint64_t entry_size = get_le(raw + offsetof(Elf64_Ehdr, e_shentsize), 2);
  const uint64_t count = get_le(raw + offsetof(Elf64_Ehdr, e_shnum), 2);
  const uint64_t names_index = get_le(raw + offsetof(Elf64_Ehdr, e_shstrndx), 2);
  // Offset 0 means the file has no section table. An entry shorter than Elf64_Shdr would let the
  // field reads below run into the next entry. The name table's index must lie inside the table.
  if (section_offset == 0 || entry_size < sizeof(Elf64_Shdr) || names_index >= count) return std::nullopt;

  std::vector<unsigned char> sections(entry_size * count);
  if (!read_at(fd, section_offset, sections.data(), sections.size())) return std::nullopt;
  auto field = [&](uint64_t index, size_t offset, size_t width) {
    return get_le(sections.data() + index * entry_size + offset, width);
  };
  const uint64_t names_offset = field(names_index, offsetof(Elf64_Shdr, sh_offset), 8);
  const uint64_t names_size = field(names_index, offsetof(Elf64_Shdr, sh_size), 8);
  // The section name table is capped at 1 MiB before anything is allocated for it.
  if (names_size > (1u << 20)) return std::nullopt;
  std::string names(names_size, '\0');
  if (!read_at(fd, names_offset, names.data(), names.size())) return std::nullopt;

  for (uint64_t i = 0; i < count; ++i) {
    uint64_t name = field(i, offsetof(Elf64_Shdr, sh_name), 4);
    // Names whose offset lies outside the table are skipped. strcmp stops at the table's own NULs
    // or at the std::string terminator.
    if (name >= names.size() || strcmp(names.c_str() + name, OPTIONS_SECTION_NAME) != 0) continue;
    // The first section with the block's name decides the result: a wrong type or size gives
    // nullopt instead of searching on.
    if (field(i, offsetof(Elf64_Shdr, sh_type), 4) != SHT_PROGBITS ||
        field(i, offsetof(Elf64_Shdr, sh_size), 8) != OPTIONS_BLOCK_SIZE)
      return std::nullopt;
    uint64_t offset = field(i, offsetof(Elf64_Shdr, sh_offset), 8);
    unsigned char head[16];
    // These 16 bytes hold the 8-byte magic, the version at 8 and the block size at 12, the same
    // fields encode_options_block writes.
    if (!read_at(fd, offset, head, sizeof(head)) || memcmp(head, OPTIONS_MAGIC, sizeof(OPTIONS_MAGIC)) != 0 ||
        get_le(head + 8, 4) != OPTIONS_VERSION || get_le(head + 12, 4) != OPTIONS_BLOCK_SIZE)
      return std::nullopt;
    return offset;
  }
  return std::nullopt;
}

std::optional<LaunchSettings> read_options_of_file(const std::string& path) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw PackError("cannot read " + in_quotes(path) + ": " + strerror(errno));
  std::optional<uint64_t> offset = find_options_block(file.get());
  // A file without a block is not an error here, since a launcher may have none.
  if (!offset) return std::nullopt;
  std::string block(OPTIONS_BLOCK_SIZE, '\0');
  if (!read_at(file.get(), *offset, block.data(), block.size())) throw PackError("cannot read " + in_quotes(path));
  std::optional<LaunchSettings> settings = decode_options_block(block);
  // The header matched in find_options_block, but the core's reader refused the rest.
  if (!settings) throw PackError(in_quotes(path) + " has a broken launch options block");
  return settings;
}

std::array<uint8_t, 16> payload_key(int fd, const std::string& name) {
  // The file size is taken from the end position; every read afterwards uses pread with explicit
  // offsets.
  off_t size = lseek(fd, 0, SEEK_END);
  unsigned char trailer[PAYLOAD_TRAILER_SIZE];
  if (size < static_cast<off_t>(PAYLOAD_TRAILER_SIZE) ||
      !read_at(fd, static_cast<uint64_t>(size) - PAYLOAD_TRAILER_SIZE, trailer, sizeof(trailer)))
    throw PackError("cannot read back " + in_quotes(name));
  // The trailer's first 8 bytes give the payload's length (magic plus frames). The payload then
  // spans [end - length, end), just in front of the trailer.
  uint64_t length = read_le64(trailer);
  uint64_t end = static_cast<uint64_t>(size) - PAYLOAD_TRAILER_SIZE;
  if (length > end) throw PackError("cannot read back " + in_quotes(name));
  Sha256 hash;
  // The payload is hashed in 1 MiB pieces, so memory does not grow with its size.
  std::vector<char> buffer(1 << 20);
  for (uint64_t at = end - length; at < end;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
    if (!read_at(fd, at, buffer.data(), n)) throw PackError("cannot read back " + in_quotes(name));
    hash.update(std::string_view(buffer.data(), n));
    at += n;
  }
  std::array<uint8_t, 32> digest = hash.finish();
  std::array<uint8_t, 16> key;
  std::copy(digest.begin(), digest.begin() + 16, key.begin());
  return key;
}

std::vector<std::string> describe_launch_settings(const LaunchSettings& settings) {
  std::vector<std::string> lines;
  if (!settings.any()) return lines;
  lines.push_back(std::string("launch\targv0\t") + argv0_rule_name(settings.argv0));
  for (const std::string& argument : settings.arguments) lines.push_back("launch\targ\t" + printable(argument));
  for (const std::string& entry : settings.environment) lines.push_back("launch\tenv\t" + printable(entry));
  if (settings.cache_name) {
    // The entry is the cache name and the key in lowercase hex: name "app" with key bytes 0x0a,
    // 0xff, ... gives "app-0aff...".
    static const char HEX[] = "0123456789abcdef";
    std::string entry = *settings.cache_name + "-";
    for (uint8_t byte : settings.cache_key) entry += std::string{HEX[byte >> 4], HEX[byte & 15]};
    lines.push_back("launch\tcache\t" + entry);
  }
  return lines;
}

std::optional<uint64_t> prepare_launch_options(LaunchSettings& settings, const std::string& launcher,
                                               const std::string& output, const std::string& main_name) {
  // With default settings the launcher is not even opened.
  if (!settings.any()) return std::nullopt;
  check_environment_entries(settings.environment);
  // cache_name_for reads the old value before it is replaced with the final name, either the one
  // given or the output's base name.
  if (settings.cache_name) settings.cache_name = cache_name_for(settings, output);
  settings.main_name = main_name;
  // The block is encoded only for its size check, so the failure comes before a temporary output
  // file exists.
  encode_options_block(settings);  // throws when it does not fit
  Descriptor file(open(launcher.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw PackError("cannot read launcher " + in_quotes(launcher) + ": " + strerror(errno));
  // The launcher is copied unchanged to the output's offset 0, so the block's offset found here is
  // also valid in the packed file.
  std::optional<uint64_t> offset = find_options_block(file.get());
  if (!offset) {
    throw PackError("launcher " + in_quotes(launcher) +
                    " has no launch options block; --argv0, --arg, --env and --cache need one that has");
  }
  return offset;
}

void write_launch_options(int fd, uint64_t offset, LaunchSettings settings, const std::string& output) {
  // The key is hashed from the payload already written to `fd`, so this call must follow the
  // trailer. pack_tree keeps that order.
  if (settings.cache_name) settings.cache_key = payload_key(fd, output);
  const std::string block = encode_options_block(settings);
  for (size_t done = 0; done < block.size();) {
    // pwrite replaces bytes in place inside the launcher's copy without changing the file's
    // length. Short writes go on from `done`.
    ssize_t n = pwrite(fd, block.data() + done, block.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw PackError("cannot write " + in_quotes(output) + ": " + strerror(errno));
    done += static_cast<size_t>(n);
  }
}

}  // namespace quobix::packer
