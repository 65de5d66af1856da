// Target names, their aliases, and where the launchers are looked for.
#include <gtest/gtest.h>

#include <string>

#include "packer/pack.h"
#include "support/support.h"

namespace quobix::packer {
namespace {

TEST(PackTargets, NamesAndAliases) {
  struct Row {
    const char* name;
    const char* target;
  } rows[] = {
      {"x86_64", "x86_64"}, {"amd64", "x86_64"}, {"x86_64-linux-musl", "x86_64"},
      {"aarch64", "aarch64"}, {"arm64", "aarch64"}, {"aarch64-linux-musl", "aarch64"},
  };
  for (const Row& row : rows) EXPECT_STREQ(find_target(row.name).name, row.target) << row.name;
  for (const char* unknown : {"", "X86_64", "arm", "aarch64-linux-gnu"}) {
    EXPECT_THROW(find_target(unknown), PackError) << unknown;
  }
  EXPECT_EQ(find_target("arm64").machine, 183);
  EXPECT_STREQ(native_target().name, QUOBIX_HOST_ARCH);
}

TEST(PackTargets, TheBuildTreesLaunchersBesideTheTestProgram) {
  // The test program is not installed: no lib/quobix beside its directory,
  // so the build tree's layout applies, relative to the test program.
  EXPECT_EQ(target_launcher_path(find_target("arm64")),
            std::string(QUOBIX_BUILD_DIR) + "/tests/targets/aarch64/quobix-launcher");
}

}  // namespace
}  // namespace quobix::packer
