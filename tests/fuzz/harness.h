// The payload-path harness shared by the fuzzer and the regression replay.
//
// One input is one run of the launcher's payload path: trailer and magic
// check, the stream reader, and the extraction of every entry into a fresh
// target directory. The launcher ends the process on every error (exit 2, or
// abort at a fixed limit), so each input runs in a forked child, and the
// parent judges how the child ended and what it left on disk.
//
// Input layout: the first byte selects how the rest is read.
//   bit 0 clear  the rest is the launcher's own file image as it would be
//                mapped: program image, "QZV", zstd frame, 8-byte trailer.
//   bit 0 set    the rest is an uncompressed entry stream; the harness packs
//                it (zstd level 1, magic, trailer) behind a small program
//                image, so mutations reach names, flags and sizes directly.
//   (empty)      an empty own file.
//
// Expected outcomes: the end record reached (the tree is then removed again),
// exit 2 after a fatal message, or SIGABRT at a fixed buffer limit.
// Findings, each of which prints its reason and the child's standard error
// and ends the process with __builtin_trap():
//   - any other exit status (a sanitizer report, a leak) or any other signal;
//   - a hang: the child runs longer than its time limit;
//   - a write outside the target directory: every file-system call of the
//     launcher core that creates, truncates or removes is checked in the child
//     before it runs (link-time wrappers), and the parent checks afterwards
//     that the sandbox around the target directory holds nothing else, that a
//     sentinel directory next to the sandbox is untouched, and that no new
//     name appeared in $TMPDIR or in the current directory;
//   - a complete run whose removal of the tree left something behind.
//
// The sandbox is made once per process under $TMPDIR and removed at exit.
// Run with a private $TMPDIR and working directory (scripts/fuzz and the
// replay test do): a name that another program creates there meanwhile would
// be taken for an escape.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quobix::fuzz {

// Input mode bit: set = the input is an uncompressed entry stream.
constexpr uint8_t STREAM_INPUT = 0x01;

// Runs one input in a forked child and checks the outcome; returns when the
// launcher kept its promises, traps after printing the reason otherwise.
void run_one_input(const uint8_t* data, size_t size);

// Leak checking of the child's complete runs (off by default in the fuzzer:
// a leak check scans the whole process and costs more than the run itself).
void set_leak_checking(bool enabled);

}  // namespace quobix::fuzz
