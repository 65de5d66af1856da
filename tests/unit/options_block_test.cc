// The packer's side of the launch options block: found in a real launcher by
// its section name (also once stripped), filled in and read back, refused
// when the launcher has none, and options that do not fit reported.
#include "packer/options_block.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "packer/pack.h"
#include "payload/payload.h"
#include "support/support.h"

namespace quobix::packer {
namespace {

using test::TempDir;

// Opens the file read-only and asks find_options_block for the block's offset, which is empty when
// the file has none. The descriptor is closed before returning.
std::optional<uint64_t> block_offset(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  std::optional<uint64_t> offset = find_options_block(fd);
  close(fd);
  return offset;
}

LaunchSettings sample_settings() {
  LaunchSettings settings;
  // An empty cache_name means the cache name is taken from the output's base name. This is why the
  // packed test below reads back "my-app".
  settings.argv0 = ARGV0_PROGRAM;
  settings.arguments = {"{APP_DIR}/app/main.py", "-u"};
  settings.environment = {"PYTHONHOME={APP_DIR}"};
  settings.cache_name = "";
  return settings;
}

TEST(OptionsBlock, FoundInTheLauncherAlsoStrippedAndNotElsewhere) {
  TempDir dir;
  const std::string launcher = test::launcher_path();
  std::optional<uint64_t> offset = block_offset(launcher);
  ASSERT_TRUE(offset.has_value());
  const std::string image = test::read_file(launcher);
  // A launcher as built carries the block that default settings encode to.
  EXPECT_EQ(image.substr(*offset, OPTIONS_BLOCK_SIZE), encode_options_block({}));  // untouched as linked

  const std::string stripped = dir / "stripped";
  // strip writes a copy without symbols. The block must still be found in that copy.
  ASSERT_EQ(test::run_process({"/usr/bin/strip", "-o", stripped, launcher}).exit_code, 0);
  EXPECT_TRUE(block_offset(stripped).has_value());

  // A script, only the first 64 bytes of the launcher, and an empty file: none of these has the
  // block.
  for (const std::string& other : {std::string("#!/bin/sh\n"), image.substr(0, 64), std::string()}) {
    test::write_file(dir / "other", other, 0755);
    EXPECT_FALSE(block_offset(dir / "other").has_value());
  }
}

TEST(OptionsBlock, PackedFileCarriesTheOptionsAndTheKeyOfItsPayload) {
  TempDir dir;
  mkdir((dir / "tree").c_str(), 0755);
  // The tree holds only the main program, which is an executable script.
  test::write_file(dir / "tree/main", "#!/bin/sh\n", 0755);
  PackOptions options;
  options.tree = dir / "tree";
  options.main = "main";
  options.launcher = test::launcher_path();
  options.output = dir / "my-app";
  options.level = 1;
  options.launch = sample_settings();
  pack_tree(options);

  std::optional<LaunchSettings> read = read_options_of_file(options.output);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->argv0, ARGV0_PROGRAM);
  EXPECT_EQ(read->arguments, options.launch.arguments);
  EXPECT_EQ(read->environment, options.launch.environment);
  // sample_settings leaves cache_name empty, so the name becomes the base name of the output path
  // "my-app".
  EXPECT_EQ(read->cache_name, "my-app");  // the output's base name
  EXPECT_EQ(read->main_name, "main");
  int fd = open(options.output.c_str(), O_RDONLY);
  // The stored cache key must equal the key computed again from the packed file itself, and it
  // must not be all zeros.
  EXPECT_EQ(read->cache_key, payload_key(fd, options.output));
  close(fd);
  EXPECT_NE(read->cache_key, (std::array<uint8_t, 16>{}));
  // describe_launch_settings gives one tab-separated line per setting. The cache line is the cache
  // name, a '-', and the key in hex.
  EXPECT_EQ(describe_launch_settings(*read),
            (std::vector<std::string>{"launch\targv0\tprogram", "launch\targ\t{APP_DIR}/app/main.py",
                                      "launch\targ\t-u", "launch\tenv\tPYTHONHOME={APP_DIR}",
                                      "launch\tcache\tmy-app-" + [&] {
                                        // Turns each of the 16 key bytes into two lowercase hex
                                        // digits, 32 characters in all. The 3-byte buffer holds
                                        // two digits and the NUL.
                                        std::string hex;
                                        char byte[3];
                                        for (uint8_t b : read->cache_key) {
                                          snprintf(byte, sizeof byte, "%02x", b);
                                          hex += byte;
                                        }
                                        return hex;
                                      }()}));

  // Without options the launcher's block stays as linked.
  options.launch = {};
  // Packing again with empty settings leaves the block as linked, so any() reports nothing set.
  pack_tree(options);
  read = read_options_of_file(options.output);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->any());
}

TEST(OptionsBlock, RefusalsAreOneLine) {
  TempDir dir;
  const std::string stand_in = dir / "stand-in";
  // A shell script used as the launcher, which has no options block to fill.
  test::write_file(stand_in, "#!stand-in launcher\n", 0755);
  struct Case {
    const char* what;
    LaunchSettings settings;
    std::string launcher;
    std::string output;
    std::string message;
  };
  LaunchSettings only_argv0;
  // Setting argv0 alone is enough to need a block.
  only_argv0.argv0 = ARGV0_INVOKED;
  LaunchSettings too_long;
  // A single argument that fills the whole string area leaves no room for its NUL and the other
  // strings.
  too_long.arguments = {std::string(OPTIONS_STRING_AREA_SIZE, 'x')};
  LaunchSettings bad_env;
  // An environment entry must have a name before '='.
  bad_env.environment = {"=value"};
  LaunchSettings default_cache;
  // An empty cache name falls back to the output's base name. "my app" contains a space, so it is
  // refused with a hint to use --cache.
  default_cache.cache_name = "";
  LaunchSettings bad_cache;
  bad_cache.cache_name = "a/b";
  const Case cases[] = {
      {"launcher without the block", only_argv0, stand_in, "out",
       "launcher '" + stand_in + "' has no launch options block; --argv0, --arg, --env and --cache need one that has"},
      {"options that do not fit", too_long, test::launcher_path(), "out",
       "the launch options take 4039 bytes (main program name, cache name, arguments and environment, each with a "
       "NUL); the launcher's block holds 4032"},
      {"environment entry without a name", bad_env, test::launcher_path(), "out",
       "--env '=value' is not NAME=VALUE"},
      {"output name unfit for the cache", default_cache, test::launcher_path(), "dir/my app",
       "cache name 'my app' (the output's name) must be 1 to 64 letters, digits, '.', '_' or '-'; give one with "
       "--cache=NAME"},
      {"cache name given unfit", bad_cache, test::launcher_path(), "out",
       "cache name 'a/b' must be 1 to 64 letters, digits, '.', '_' or '-'"},
  };
  // Each case must throw a PackError with exactly the expected text. Returning normally is a
  // failure.
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    try {
      prepare_launch_options(c.settings, c.launcher, c.output, "main");
      ADD_FAILURE() << "accepted";
    } catch (const PackError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace quobix::packer
