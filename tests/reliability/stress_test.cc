// Stress: many launches of one packed file at once, all with the same start
// time, so that only the process id tells their target directories apart.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "packer/pack.h"
#include "reliability/reliability.h"

namespace quobix::reliability {
namespace {

TEST(Stress, ConcurrentLaunchesEachGetTheirOwnDirectoryAndStatus) {
  const char* configured = getenv("QUOBIX_STRESS_LAUNCHES");
  const int launches = configured && *configured ? atoi(configured) : 200;
  const std::string start = "1700000000_000001";

  test::TempDir dir;
  std::string app = dir / "app";
  // The main program reports where it runs and the argument it got, stays a
  // moment so that the runs overlap, and exits with its first argument.
  std::string entries = script_record("run", "echo \"$0|$2\"\nsleep 0.5\nexit \"$1\"\n");
  for (int i = 0; i < 20; ++i) {
    entries += packer::file_record("lib/" + std::to_string(i % 4) + "/file-" + std::to_string(i), 0x00,
                                   std::string(1000 + i, static_cast<char>('a' + i)));
  }
  entries += packer::link_record("lib/current", "0");
  write_packed_launcher(app, entries);
  std::string temp = dir / "tmp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);

  std::vector<std::unique_ptr<Launch>> running;
  for (int i = 0; i < launches; ++i) {
    running.push_back(std::make_unique<Launch>(
        std::vector<std::string>{app, std::to_string(i % 256), "run " + std::to_string(i)},
        std::map<std::string, std::optional<std::string>>{{"TMPDIR", temp}, {"QUOBIX_ONEFILE_START", start}}));
  }

  std::set<std::string> directories;
  for (int i = 0; i < launches; ++i) {
    Launch& launch = *running[i];
    Result result = launch.wait(300);
    ASSERT_FALSE(result.timed_out) << "launch " << i << " hung";
    EXPECT_EQ(result.outcome.exit_code, i % 256) << "launch " << i << ": " << result.outcome.err;
    EXPECT_EQ(result.outcome.err, "") << "launch " << i;
    std::string expected_directory = target_directory_of(temp, launch.pid(), start);
    EXPECT_EQ(result.outcome.out, expected_directory + "/run|run " + std::to_string(i) + "\n") << "launch " << i;
    directories.insert(expected_directory);
  }
  EXPECT_EQ(directories.size(), static_cast<size_t>(launches)) << "two launches shared a target directory";
  EXPECT_EQ(target_directories(temp), std::vector<std::string>{}) << "target directories left behind";
  std::cout << "[ stress   ] " << launches << " concurrent launches, " << directories.size()
            << " distinct target directories, none left" << std::endl;
}

}  // namespace
}  // namespace quobix::reliability
