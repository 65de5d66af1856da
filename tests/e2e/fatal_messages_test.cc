// Every fatal message a user can reach, byte for byte on its own stream, with
// the exit status or abort it ends in, and what it leaves on disk.
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "e2e.h"

namespace quobix::e2e {
namespace {

// ---- The attached payload is missing or broken -----------------------------------

struct BrokenImage {
  const char* what;
  std::function<std::string()> image;  // the whole packed file
  const char* out;                     // expected standard output
};

std::string valid_frame() { return frame_of(probe_record() + packer::end_record()); }

std::vector<BrokenImage> broken_images() {
  return {
      // Trailer values 0, 1 and 2 cannot even hold the magic.
      {"trailer 0", [] { return launcher_bytes() + "QZV" + packer::le64(0); }, NO_HEADER_MESSAGE},
      {"trailer 2", [] { return launcher_bytes() + "QZ" + packer::le64(2); }, NO_HEADER_MESSAGE},
      // A trailer that reaches one byte before the start of the file.
      {"trailer beyond the file",
       [] {
         std::string body = launcher_bytes() + "QZV" + valid_frame();
         return body + packer::le64(body.size() + 1);
       },
       NO_HEADER_MESSAGE},
      // The largest value there is.
      {"trailer 2^64-1", [] { return launcher_bytes() + "QZV" + valid_frame() + packer::le64(~0ull); },
       NO_HEADER_MESSAGE},
      // One wrong byte of the magic in each position.
      {"magic AZV",
       [] {
         std::string frame = valid_frame();
         return launcher_bytes() + "AZV" + frame + packer::le64(3 + frame.size());
       },
       NO_HEADER_MESSAGE},
      {"magic QYV",
       [] {
         std::string frame = valid_frame();
         return launcher_bytes() + "QYV" + frame + packer::le64(3 + frame.size());
       },
       NO_HEADER_MESSAGE},
      {"magic QZW",
       [] {
         std::string frame = valid_frame();
         return launcher_bytes() + "QZW" + frame + packer::le64(3 + frame.size());
       },
       NO_HEADER_MESSAGE},
      // The magic with no frame behind it.
      {"trailer 3", [] { return launcher_bytes() + packer::attach(""); }, DECODE_MESSAGE},
      // Bytes that are no zstd frame.
      {"garbage frame", [] { return launcher_bytes() + packer::attach("this is not a zstd frame"); },
       DECODE_MESSAGE},
      // A frame cut short after its header.
      {"truncated frame",
       [] {
         std::string frame = valid_frame();
         return launcher_bytes() + packer::attach(frame.substr(0, 12));
       },
       DECODE_MESSAGE},
      // One byte flipped in the middle of the frame, inside data that zstd
      // stores as it is: the entries before it are unpacked, then the
      // checksum at the frame's end fails.
      {"flipped byte mid-frame",
       [] {
         std::string noise(256 << 10, '\0');
         uint32_t state = 12345;
         for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
         std::string frame = frame_of(probe_record() + packer::file_record("data/noise", 0, noise) +
                                      packer::file_record("after", 0, "after") + packer::end_record());
         frame[frame.size() / 2] ^= 0x20;
         return launcher_bytes() + packer::attach(frame);
       },
       DECODE_MESSAGE},
      // An entry stream that ends without its end record.
      {"no end record", [] { return launcher_bytes() + packer::attach(frame_of(probe_record())); },
       DECODE_MESSAGE},
      // A file record whose data runs out.
      {"short file data",
       [] {
         std::string record = packer::file_record("probe", ENTRY_EXECUTABLE, "0123456789");
         return launcher_bytes() + packer::attach(frame_of(record.substr(0, record.size() - 4)));
       },
       DECODE_MESSAGE},
  };
}

TEST(FatalMessages, BrokenPayloadsAreRefusedOnStandardOutput) {
  for (const BrokenImage& c : broken_images()) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write_image(c.image());
    Outcome outcome = box.run({}, box.options());
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
    // Whatever was unpacked before the fault is removed before the message.
    EXPECT_TRUE(box.leftovers().empty());
  }
}

// The launcher file as built, without anything attached.
TEST(FatalMessages, LauncherAloneFindsNoHeader) {
  Sandbox box;
  Outcome outcome = test::run_process({test::launcher_path()}, box.options());
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, NO_HEADER_MESSAGE);
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(box.leftovers().empty());
}

// An entry stream that is the end record alone: nothing to start, so the
// child's exec of the empty main program path fails; the child prints that.
TEST(FatalMessages, EndRecordAloneFailsTheExec) {
  Sandbox box;
  box.pack(packer::end_record());
  Outcome outcome = box.run({"arg"}, box.options());
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, exec_failure_message(ENOENT));
  EXPECT_TRUE(box.leftovers().empty());
}

// ---- The target directory cannot be written ----------------------------------------

// TMPDIR is a regular file: the first entry cannot be created below it.
TEST(FatalMessages, TemporaryDirectoryIsAFile) {
  Sandbox box;
  box.pack(probe_record("first") + packer::end_record());
  const std::string file = box.dir / "tmpfile";
  test::write_file(file, "not a directory");
  ProcessOptions options = box.options({{"TMPDIR", file}, {"QUOBIX_ONEFILE_START", "fixed"}});
  BackgroundProcess launcher({box.app}, options);
  Outcome outcome = launcher.wait();
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, write_open_message(file + "/onefile_" + std::to_string(launcher.pid()) + "_fixed/first"));
  EXPECT_EQ(test::read_file(file), "not a directory");
}

// TMPDIR is a directory the user may not write to.
TEST(FatalMessages, TemporaryDirectoryIsNotWritable) {
  Sandbox box;
  box.pack(probe_record("first") + packer::end_record());
  chmod(box.tmp.c_str(), 0755);  // owned by root; the launcher runs as nobody
  ProcessOptions options = box.options({{"QUOBIX_ONEFILE_START", "fixed"}});
  options.run_as = NOBODY;
  BackgroundProcess launcher({box.app}, options);
  Outcome outcome = launcher.wait();
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, write_open_message(box.target(launcher.pid(), "fixed") + "/first"));
  EXPECT_TRUE(box.leftovers().empty());
}

// ---- Before anything is unpacked -------------------------------------------------

// A TMPDIR so long that "{TEMP}" fits but the literal after it does not: the
// expansion fails, and the launcher says so and aborts.
TEST(FatalMessages, TargetDirectoryExpansionFailureAborts) {
  Sandbox box;
  box.pack(probe_record() + packer::end_record());
  std::string long_tmpdir = "/" + std::string(4089, 'd');  // 4090 characters
  Outcome outcome = box.run({}, box.options({{"TMPDIR", long_tmpdir}}));
  EXPECT_EQ(outcome.signal, SIGABRT) << "exit " << outcome.exit_code;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(without_emulator_note(outcome.err), EXPAND_MESSAGE);
}

// The expansion failure is reported once the own file is mapped, so it wins
// over a missing payload header too.
TEST(FatalMessages, ExpansionFailureComesBeforeTheHeaderCheck) {
  Sandbox box;
  box.write_image(launcher_bytes());
  std::string long_tmpdir = "/" + std::string(4089, 'd');
  Outcome outcome = box.run({}, box.options({{"TMPDIR", long_tmpdir}}));
  EXPECT_EQ(outcome.signal, SIGABRT) << "exit " << outcome.exit_code;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(without_emulator_note(outcome.err), EXPAND_MESSAGE);
}

// An execute-only launcher file run by a user who may not read it: it starts
// but cannot open itself.
TEST(FatalMessages, OwnFileCannotBeOpened) {
  if (launcher_is_emulated())
    GTEST_SKIP() << "the emulator itself must read the launcher file to start it";
  Sandbox box;
  box.pack(probe_record() + packer::end_record(), 0711);
  chmod(box.tmp.c_str(), 0777);  // so that "no directory created" means something
  ProcessOptions options = box.options();
  options.run_as = NOBODY;
  Outcome outcome = box.run({}, options);
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, open_failure_message(EACCES));
  EXPECT_TRUE(box.leftovers().empty());
}

// ---- Starting the main program --------------------------------------------------

// No process may be created: the fork fails after a complete extraction, and
// the tree is removed before the message. The launcher runs as nobody with a
// process limit of 0 (a limit on the user's process count, which root ignores).
TEST(FatalMessages, ForkFailureRemovesTheTree) {
  Sandbox box;
  chmod(box.tmp.c_str(), 0777);
  ProcessOptions options = box.options({{"QUOBIX_ONEFILE_START", "fixed"}});
  options.run_as = NOBODY;
  Outcome outcome;
  if (!launcher_is_emulated()) {
    // The limit is set after the uid change and before the launcher starts,
    // in a shell that then becomes the launcher.
    box.pack(probe_record() + packer::file_record("data", 0, "data") + packer::end_record());
    outcome = test::run_process({"/bin/sh", "-c", "ulimit -u 0 2>/dev/null || ulimit -p 0 || exit 121\n"
                                                  "exec \"$0\"", box.app},
                                options);
    ASSERT_NE(outcome.exit_code, 121) << "the shell cannot set the process limit";
  } else {
    // An emulator starts threads of its own before the launcher runs, so the
    // limit is put on the running launcher while it unpacks a payload that
    // takes the emulated decoder a while (one name, rewritten many times).
    const std::string zeros(4 << 20, '\0');
    std::string stream = probe_record();
    for (int i = 0; i < 64; ++i) stream += packer::file_record("data", 0, zeros);
    stream += packer::end_record();
    box.write_image(launcher_bytes() + packer::attach(frame_of(stream, 1)));
    stream.clear();
    BackgroundProcess launcher({box.app}, options);
    ASSERT_TRUE(wait_until([&] { return !box.leftovers().empty(); }));
    // Changing another process's limits takes the same user (or a capability
    // that a container's root may lack): a child turned nobody does it.
    pid_t target = launcher.pid();
    Outcome limited = test::run_in_child([target] {
      struct rlimit none = {0, 0};
      if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(3);
      if (prlimit(target, RLIMIT_NPROC, &none, nullptr) != 0) {
        perror("prlimit");
        _exit(4);
      }
    });
    ASSERT_EQ(limited.exit_code, 0) << limited.err;
    outcome = launcher.wait();
  }
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, fork_failure_message(EAGAIN));
  EXPECT_TRUE(box.leftovers().empty());
}

}  // namespace
}  // namespace quobix::e2e
