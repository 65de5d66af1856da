// ELF facts and the checks of what gets attached.
#include <gtest/gtest.h>

#include <string>

#include "packer/pack.h"
#include "support/support.h"

namespace quobix::packer {
namespace {

using test::read_file;

// Path of the launcher built for the named architecture; the first two rows expect these to be
// statically linked.
std::string target_launcher(const char* arch) {
  return std::string(QUOBIX_BUILD_DIR) + "/targets/" + arch + "/quobix-launcher";
}

// Each row gives a program, its expected machine number (62 for x86_64, 183 for aarch64, as
// MachineNames confirms) and whether it is dynamic; only the host launcher is.
TEST(PackElf, MachineAndLinkingOfRealPrograms) {
  struct Row {
    std::string path;
    uint16_t machine;
    bool dynamic;
  } rows[] = {
      {target_launcher("x86_64"), 62, false},
      {target_launcher("aarch64"), 183, false},
      {test::launcher_path(), static_cast<uint16_t>(QUOBIX_HOST_ARCH == std::string("x86_64") ? 62 : 183), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::optional<ElfInfo> elf = read_elf(read_file(row.path));
    ASSERT_TRUE(elf);
    EXPECT_TRUE(elf->executable());
    EXPECT_EQ(elf->machine, row.machine);
    // A non-empty interpreter is what marks a program as dynamically linked; it is printed on
    // failure.
    EXPECT_EQ(!elf->interpreter.empty(), row.dynamic) << elf->interpreter;
  }
}

TEST(PackElf, WhatIsNotAnElfFile) {
  const std::string header = read_file(target_launcher("x86_64")).substr(0, 64);
  std::string bad_class = header, big_endian = header;
  // Byte 4 is the ELF class, and 3 is neither 32- nor 64-bit, so the file is refused.
  bad_class[4] = 3;
  big_endian[5] = 2;  // read as big-endian: another machine number, still ELF
  EXPECT_FALSE(read_elf(""));
  EXPECT_FALSE(read_elf("#!/bin/sh\n"));
  EXPECT_FALSE(read_elf(header.substr(0, 40)));  // cut inside the header
  EXPECT_FALSE(read_elf(bad_class));
  ASSERT_TRUE(read_elf(big_endian));
  // Machine 62 is stored as bytes 3E 00, which read big-endian give 0x3E00, that is 62 << 8 =
  // 15872.
  EXPECT_EQ(read_elf(big_endian)->machine, 62 << 8);
  EXPECT_TRUE(read_elf(header)->interpreter.empty());  // program headers outside: none read
}

TEST(PackElf, MachineNames) {
  EXPECT_EQ(machine_name(62), "x86_64");
  EXPECT_EQ(machine_name(183), "aarch64");
  EXPECT_EQ(machine_name(9999), "machine 9999");
}

TEST(PackElf, MainProgramWarnings) {
  const ElfInfo x86{2, 62, ""};
  const std::string arm = read_file(target_launcher("aarch64")).substr(0, 4096);
  EXPECT_EQ(main_program_warning("app", "#!/bin/sh\n", x86), "");
  EXPECT_EQ(main_program_warning("app", read_file(target_launcher("x86_64")).substr(0, 4096), x86), "");
  // The first 4096 bytes are enough to hold the header that names aarch64.
  EXPECT_EQ(main_program_warning("bin/app", arm, x86), "main program 'bin/app' is for aarch64, the launcher for x86_64");
  // The newline in the name is written as \x0a, so the warning stays on one line.
  EXPECT_EQ(main_program_warning("a\nb", "text", x86),
            "main program 'a\\x0ab' is neither an ELF executable nor a script starting with #!: "
            "the launcher cannot start it");
  EXPECT_NE(main_program_warning("empty", "", x86), "");
}

}  // namespace
}  // namespace quobix::packer
