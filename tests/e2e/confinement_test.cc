// The launcher writes below its own fresh target directory and nowhere else:
// not into a directory or link that someone planted at the target path, not
// outside through ".." or a leading "/", and not through a link it unpacked.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "e2e.h"

namespace quobix::e2e {
namespace {

std::string link_target(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

// A directory outside the target directory with one file in it.
std::string make_outside(const Sandbox& box) {
  const std::string outside = box.dir / "outside";
  mkdir(outside.c_str(), 0755);
  test::write_file(outside + "/keep.txt", "keep");
  return outside;
}

struct PlantCase {
  const char* name;
  bool link;          // a link to "outside"; else a directory of its own
  const char* plant;  // shell commands that plant it at "$target"
};
void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class PlantedTarget : public testing::TestWithParam<PlantCase> {};

// Something already stands at the target path of this run. The pid is known
// only to the process itself, so a shell plants it for its own pid and then
// becomes the launcher (exec keeps the pid).
TEST_P(PlantedTarget, IsNeitherWrittenIntoNorRemoved) {
  Sandbox box;
  const std::string outside = make_outside(box);
  box.pack(probe_record("first") + packer::file_record("second", 0, "x") + packer::end_record());
  ProcessOptions options = box.options({{"QUOBIX_ONEFILE_START", "planted"}, {"OUTSIDE", outside}});
  std::string script = std::string("target=\"$TMPDIR/onefile_$$_planted\"\n") + GetParam().plant +
                       " || exit 121\n"
                       "exec \"$0\"";
  BackgroundProcess launcher({"/bin/sh", "-c", script, box.app}, options);
  Outcome outcome = launcher.wait();
  ASSERT_NE(outcome.exit_code, 121) << outcome.err;
  const std::string target = box.target(launcher.pid(), "planted");

  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, write_open_message(target + "/first"));
  // Whatever was planted stands as it was; nothing was written into it.
  ASSERT_TRUE(test::path_exists(target));
  EXPECT_EQ(test::directory_names(target), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(test::read_file(target + "/keep.txt"), "keep");
  EXPECT_EQ(test::directory_names(outside), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(test::read_file(outside + "/keep.txt"), "keep");
  EXPECT_EQ(test::directory_names(box.tmp),
            std::vector<std::string>{"onefile_" + std::to_string(launcher.pid()) + "_planted"});
  if (GetParam().link) {
    EXPECT_EQ(link_target(target), outside);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Confinement, PlantedTarget,
    testing::Values(
        PlantCase{"Directory", false, "mkdir \"$target\" && printf keep > \"$target/keep.txt\""},
        PlantCase{"LinkToADirectory", true, "ln -s \"$OUTSIDE\" \"$target\""}),
    [](const testing::TestParamInfo<PlantCase>& info) { return info.param.name; });

struct EscapeCase {
  const char* what;
  std::string stream_after_main;  // records behind the probe, before the end record
};

// Names and links that would reach outside the target directory. The
// directory "outside" and the files "escaped" next to the TMPDIR and the
// sandbox are where a write would land.
std::vector<EscapeCase> escape_cases(const std::string& outside) {
  return {
      {"parent of the target", packer::file_record("../escaped", 0, "x")},
      {"two levels up", packer::file_record("../../escaped", 0, "x")},
      {"down and further up", packer::file_record("a/../../escaped", 0, "x")},
      {"absolute name", packer::file_record("/quobix-e2e-escaped", 0, "x")},
      {"dot-dot alone", packer::file_record("..", 0, "x")},
      {"link named up", packer::link_record("../escaped", "x")},
      {"through an unpacked link",
       packer::link_record("l", outside) + packer::file_record("l/f", 0, "x")},
      {"link made through an unpacked link",
       packer::link_record("l", outside) + packer::link_record("l/f", "x")},
      {"through a relative unpacked link",
       packer::link_record("l", "../../outside") + packer::file_record("l/f", 0, "x")},
      {"through a link in a subdirectory",
       packer::link_record("d/l", outside) + packer::file_record("d/l/sub/f", 0, "x")},
  };
}

TEST(Confinement, NamesLeavingTheTargetDirectoryAreRefused) {
  const bool root_file_existed = test::path_exists("/quobix-e2e-escaped");
  const size_t count = escape_cases("").size();
  for (size_t i = 0; i < count; ++i) {
    Sandbox box;
    const std::string outside = make_outside(box);
    const EscapeCase c = escape_cases(outside)[i];
    SCOPED_TRACE(c.what);
    const std::string& records = c.stream_after_main;
    box.pack(probe_record() + packer::file_record("inside", 0, "x") + records + packer::end_record());

    Outcome outcome = box.run({}, box.options());

    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, DECODE_MESSAGE);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(test::directory_names(outside), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(test::read_file(outside + "/keep.txt"), "keep");
    EXPECT_FALSE(test::path_exists(box.tmp + "/escaped"));
    EXPECT_FALSE(test::path_exists(box.dir / "escaped"));
    // The refusal removed what the run had unpacked before it.
    EXPECT_TRUE(box.leftovers().empty());
  }
  if (!root_file_existed) {
    EXPECT_FALSE(test::path_exists("/quobix-e2e-escaped"));
  }
}

// A file record replaces a link of the same name unpacked before it; the
// file the link pointed at is not written through.
TEST(Confinement, FileReplacesAnEarlierLinkInsteadOfWritingThroughIt) {
  Sandbox box;
  umask(022);
  const std::string outside = make_outside(box);
  box.pack(probe_record() + packer::link_record("over", outside + "/keep.txt") +
           packer::file_record("over", 0, "new") + packer::end_record());
  Outcome outcome = box.run({}, box.options({{"PROBE_LIST", "SELF"}}));

  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  Report report = parse_report(outcome.out);
  EXPECT_EQ(report.entries, (std::vector<std::string>{listed_file("over", 0644, "new"),
                                                      listed_file("probe", 0755, probe_bytes())}));
  EXPECT_EQ(test::read_file(outside + "/keep.txt"), "keep");
  EXPECT_TRUE(box.leftovers().empty());
}

}  // namespace
}  // namespace quobix::e2e
