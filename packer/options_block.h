// The launch options block of a launcher copy: found in the ELF image by its
// section name, filled in by quobix-pack, read back for the listing. The block
// layout itself is the core's (payload/payload.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quobix::packer {

// How the main program is started, as quobix-pack's options give it.
struct LaunchSettings {
  uint8_t argv0 = 0;                       // an Argv0Rule: packed, program, invoked
  std::vector<std::string> arguments;      // fixed arguments, "{APP_DIR}" allowed
  std::vector<std::string> environment;    // "NAME=VALUE", "{APP_DIR}" allowed
  std::optional<std::string> cache_name;   // set: cache mode; "" takes the output's base name
  std::string main_name;                   // the main program's name in the tree
  std::array<uint8_t, 16> cache_key{};     // first 128 bits of the payload's SHA-256

  // true when anything differs from the untouched block.
  bool any() const { return argv0 != 0 || !arguments.empty() || !environment.empty() || cache_name.has_value(); }
};

// "packed", "program", "invoked" -> the rule; nullopt for anything else.
std::optional<uint8_t> parse_argv0_rule(std::string_view name);
const char* argv0_rule_name(uint8_t rule);
// The cache name the settings give for an output file: the name given, or
// the output's base name. Throws PackError when it is not a valid name.
std::string cache_name_for(const LaunchSettings& settings, const std::string& output);
// Throws PackError on an environment entry that is not NAME=VALUE.
void check_environment_entries(const std::vector<std::string>& entries);

// The whole block for `settings` (cache_name already final). Throws PackError
// when the strings do not fit the block.
std::string encode_options_block(const LaunchSettings& settings);
// The settings a block holds; nullopt when the block is not valid.
std::optional<LaunchSettings> decode_options_block(std::string_view block);

// The file offset of the options block in the ELF64 little-endian image open
// as `fd` (a launcher, or a packed file: the launcher's section headers stay
// valid with a payload behind): the section named OPTIONS_SECTION_NAME, of
// exactly the block's size, inside the file and starting with the block's
// magic and version. nullopt when there is none.
std::optional<uint64_t> find_options_block(int fd);

// The block of the file at `path`, decoded; nullopt when the file has no
// block. Throws PackError when it cannot be read or the block is broken.
std::optional<LaunchSettings> read_options_of_file(const std::string& path);

// The key of a packed file open as `fd`: the first 128 bits of the SHA-256 of
// its attached payload (magic and frame). Throws PackError.
std::array<uint8_t, 16> payload_key(int fd, const std::string& name);

// Lines describing non-default settings, one per option, tab-separated:
// "launch", the option, its value (printable()); none for the defaults.
std::vector<std::string> describe_launch_settings(const LaunchSettings& settings);

// Before packing: completes `settings` (cache name, main program name) and
// checks them against the launcher file. Returns the block's offset in the
// launcher, or nullopt when no option is set (the block is left untouched).
// Throws PackError when an option is set and the launcher has no block, or
// the options do not fit it.
std::optional<uint64_t> prepare_launch_options(LaunchSettings& settings, const std::string& launcher,
                                               const std::string& output, const std::string& main_name);
// After packing: writes the block at `offset` of the packed file open as `fd`
// (read and write), with the cache key of the payload written there. Throws PackError.
void write_launch_options(int fd, uint64_t offset, LaunchSettings settings, const std::string& output);

}  // namespace quobix::packer
