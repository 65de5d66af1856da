// The progress line's text and when it appears.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "packer/pack.h"
#include "support/support.h"

namespace quobix::packer {
namespace {

TEST(PackProgressLine, Text) {
  struct Row {
    uint64_t done, total;
    double seconds;
    const char* text;
  } rows[] = {
      {0, 100u << 20, 0, "packing   0%  0.0 of 100.0 MiB  0.0 MiB/s  0:00 elapsed  -:-- left"},
      {25u << 20, 100u << 20, 2.5, "packing  25%  25.0 of 100.0 MiB  10.0 MiB/s  0:03 elapsed  0:08 left"},
      {uint64_t{3} << 30, uint64_t{6} << 30, 3600, "packing  50%  3072.0 of 6144.0 MiB  0.9 MiB/s  1:00:00 elapsed  1:00:00 left"},
      {100u << 20, 100u << 20, 61, "packing 100%  100.0 of 100.0 MiB  1.6 MiB/s  1:01 elapsed  0:00 left"},
  };
  for (const Row& row : rows) {
    PackProgress progress;
    progress.bytes_in = row.done;
    progress.bytes_total = row.total;
    EXPECT_EQ(progress_text(progress, row.seconds), row.text);
  }
}

TEST(PackProgressLine, NothingWhenDisabledOrBeforeASecond) {
  // Standard error captured in a child: the line draws nothing when disabled,
  // nor within its first second, and clearing an undrawn line writes nothing.
  test::Outcome outcome = test::run_in_child([] {
    PackProgress progress;
    progress.bytes_total = 10;
    ProgressLine disabled(false), early(true);
    disabled.show(progress);
    early.show(progress);
    disabled.clear();
    early.clear();
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err, "");
}

TEST(PackProgressLine, DrawnAfterASecondAndClearedAgain) {
  test::Outcome outcome = test::run_in_child([] {
    PackProgress progress;
    progress.bytes_in = 1u << 20;
    progress.bytes_total = 4u << 20;
    ProgressLine line(true);
    usleep(1100000);
    line.show(progress);
    line.show(progress);  // within a fifth of a second: not redrawn
    line.clear();
  });
  EXPECT_TRUE(std::regex_match(outcome.err, std::regex("\rpacking  25%  1\\.0 of 4\\.0 MiB  0\\.[0-9] MiB/s  0:01 elapsed  "
                                                       "0:0[0-9] left\x1b\\[K\r\x1b\\[K")))
      << outcome.err;
}

}  // namespace
}  // namespace quobix::packer
