// Replays inputs through the fuzz harness without fuzzing: every file named
// on the command line, and every regular file in a named directory (sorted
// by name), one child run each. `--decode-helpers N` first sets how many
// helper threads decode ahead (-1: none, the reader decodes by itself). A finding ends the process (see harness.h);
// otherwise it prints how many inputs passed and exits 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "payload/payload.h"

int main(int argc, char** argv) {
  std::vector<std::string> files;
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--decode-helpers") == 0) {
    quobix::decode_ahead_helpers = atoi(argv[2]);
    first = 3;
  }
  for (int i = first; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      std::vector<std::string> inside;
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') inside.push_back(entry.path().string());
      }
      std::sort(inside.begin(), inside.end());
      files.insert(files.end(), inside.begin(), inside.end());
    } else if (std::filesystem::is_regular_file(path)) {
      files.push_back(path.string());
    } else {
      fprintf(stderr, "fuzz_replay: no such input: %s\n", argv[i]);
      return 1;
    }
  }
  if (files.empty()) {
    fprintf(stderr, "fuzz_replay: no inputs given\n");
    return 1;
  }
  // A replay is short: check the complete runs for leaks as well.
  quobix::fuzz::set_leak_checking(true);
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
    quobix::fuzz::run_one_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  printf("replayed %zu inputs (decode helpers %d): no finding\n", files.size(), quobix::decode_ahead_helpers);
  return 0;
}
