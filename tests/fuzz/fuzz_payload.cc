// libFuzzer entry point over the launcher's payload path; the harness runs
// each input in a forked child (harness.h). scripts/fuzz runs it.
#include <stddef.h>
#include <stdint.h>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quobix::fuzz::run_one_input(data, size);
  return 0;
}
