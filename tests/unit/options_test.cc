// The core's reader of the launch options block: the untouched block, a
// filled one, and every way a block can be broken.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "packer/options_block.h"
#include "payload/payload.h"

namespace quobix {
namespace {

// The block for default settings, which is what an untouched launcher carries.
std::string untouched() { return packer::encode_options_block({}); }

// A block that uses every kind of string. It includes an empty argument and an environment entry
// with an empty value, so empty strings must survive the encoding.
std::string filled() {
  packer::LaunchSettings settings;
  settings.argv0 = ARGV0_INVOKED;
  settings.arguments = {"{APP_DIR}/a", ""};
  settings.environment = {"A=1", "B="};
  settings.cache_name = "app";
  settings.main_name = "bin/main";
  settings.cache_key[0] = 0xab;
  return packer::encode_options_block(settings);
}

// Passes the block's bytes and size to the core reader. The reader fills options and returns false
// on any inconsistency.
bool reads(const std::string& block, LaunchOptions* options) {
  return read_launch_options(reinterpret_cast<const unsigned char*>(block.data()), block.size(), options);
}

TEST(LaunchOptions, UntouchedBlockIsEveryDefault) {
  LaunchOptions options;
  ASSERT_TRUE(reads(untouched(), &options));
  EXPECT_EQ(options.argv0_rule, ARGV0_PACKED);
  EXPECT_FALSE(options.cache);
  EXPECT_EQ(options.argument_count, 0);
  EXPECT_EQ(options.environment_count, 0);
  // With no main program name stored, main_name reads as an empty string.
  EXPECT_STREQ(options.main_name, "");
}

TEST(LaunchOptions, FilledBlockGivesEveryString) {
  LaunchOptions options;
  const std::string block = filled();
  ASSERT_TRUE(reads(block, &options));
  EXPECT_EQ(options.argv0_rule, ARGV0_INVOKED);
  EXPECT_TRUE(options.cache);
  EXPECT_EQ(options.cache_key[0], 0xab);
  EXPECT_STREQ(options.main_name, "bin/main");
  EXPECT_STREQ(options.cache_name, "app");
  ASSERT_EQ(options.argument_count, 2);
  EXPECT_STREQ(options.arguments, "{APP_DIR}/a");
  // next_option_string steps past the current string's NUL. That is how the two arguments,
  // "{APP_DIR}/a" and then "", are reached.
  EXPECT_STREQ(next_option_string(options.arguments), "");
  ASSERT_EQ(options.environment_count, 2);
  EXPECT_STREQ(options.environment, "A=1");
  EXPECT_STREQ(next_option_string(options.environment), "B=");
}

TEST(LaunchOptions, BrokenBlocksAreRefused) {
  struct Case {
    const char* what;
    std::function<std::string()> block;
  };
  // Returns a copy of block with the one byte at `at` replaced. Each case changes a single header
  // or string byte and expects refusal.
  auto changed = [](std::string block, size_t at, char value) {
    block.replace(at, 1, 1, value);
    return block;
  };
  const Case cases[] = {
      {"magic", [&] { return changed(untouched(), 0, 'X'); }},
      {"version", [&] { return changed(untouched(), 8, 2); }},
      {"size field", [&] { return changed(untouched(), 13, 0x20); }},
      {"short block", [&] { return untouched().substr(0, OPTIONS_BLOCK_SIZE - 1); }},
      {"unknown argument 0 rule", [&] { return changed(filled(), 16, 3); }},
      {"unknown flag", [&] { return changed(filled(), 17, 3); }},
      {"counts without strings", [&] { return changed(untouched(), 18, 1); }},
      {"one argument more than stored", [&] { return changed(filled(), 18, 3); }},
      {"string area over its size", [&] { return changed(changed(filled(), 22, 0), 23, 0x10); }},
      {"last string unterminated", [&] {
         std::string block = filled();
         // Shortening the length by one leaves the final string's NUL outside the area.
         // Overwriting that byte with 'x' ensures no terminator sits just past the area either.
         block[22] = static_cast<char>(block[22] - 1);
         block[OPTIONS_HEADER_SIZE + static_cast<unsigned char>(block[22])] = 'x';
         return block;
       }},
      {"cache name not allowed", [&] { return changed(filled(), OPTIONS_HEADER_SIZE + 9, '/'); }},
      {"cache flag without name", [&] {
         // These settings set no cache name. The cache flag is then forced on in byte 17.
         packer::LaunchSettings settings;
         settings.main_name = "m";
         settings.arguments = {"x"};
         std::string block = packer::encode_options_block(settings);
         block[17] = OPTION_CACHE;
         return block;
       }},
      {"environment entry without =", [&] {
         std::string block = filled();
         size_t at = block.find("A=1");
         // at + 1 is the '=' of "A=1", so the entry becomes "A_1", which has no '='.
         block[at + 1] = '_';
         return block;
       }},
  };
  for (const Case& c : cases) {
    LaunchOptions options;
    EXPECT_FALSE(reads(c.block(), &options)) << c.what;
  }
}

TEST(LaunchOptions, CacheNames) {
  // The longest good name has 64 characters. The same digits with one more character, 65, are
  // refused.
  for (const char* good : {"a", "app", "My_App-1.2", "0123456789012345678901234567890123456789012345678901234567890123"})
    EXPECT_TRUE(is_valid_cache_name(good)) << good;
  // Empty names, spaces, slashes and non-ASCII letters are all outside the allowed characters.
  for (const char* bad : {"", "a b", "a/b", "ü", "01234567890123456789012345678901234567890123456789012345678901234"})
    EXPECT_FALSE(is_valid_cache_name(bad)) << bad;
}

}  // namespace
}  // namespace quobix
