// The unpacked tree as the main program finds it: file contents byte for byte,
// permissions, directories, links, replaced and repeated entries; and that
// the clean-up removes the tree without following a link out of it.
#include <sys/stat.h>

#include "e2e.h"

namespace quobix::e2e {
namespace {

// Bytes that are not all alike, so a misplaced chunk changes the CRC.
std::string pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(Tree, MainProgramFindsEveryEntryAsPacked) {
  Sandbox box;
  umask(022);
  const std::string outside = box.dir / "outside";
  mkdir(outside.c_str(), 0755);
  test::write_file(outside + "/keep.txt", "keep");

  const std::string tool = "#!/bin/sh\necho tool\n";
  const std::string plain = "plain text\n";
  const std::string deep = "deep";
  const std::string chunk = pattern(32768, 1);      // exactly one copy chunk
  const std::string chunk_plus = pattern(32769, 2);  // one chunk and one byte
  std::string stream = probe_record() +
                       packer::file_record("bin/tool", ENTRY_EXECUTABLE, tool) +
                       packer::file_record("data/plain.txt", 0, plain) +
                       packer::file_record("empty-exec", ENTRY_EXECUTABLE, "") +
                       packer::file_record("empty", 0, "") +
                       packer::file_record("chunk", 0, chunk) +
                       packer::file_record("chunk-plus", ENTRY_EXECUTABLE, chunk_plus) +
                       packer::file_record("a/b/c/deep.txt", 0, deep) +
                       packer::link_record("dangling", "no/such/target") +
                       // a file, then a link of the same name: the link replaces it
                       packer::file_record("replaced", ENTRY_EXECUTABLE, "old") +
                       packer::link_record("replaced", "data/plain.txt") +
                       // two files of the same name: the later one wins
                       packer::file_record("twice", 0, "first version") +
                       packer::file_record("twice", 0, "second") +
                       packer::link_record("outside", outside) +
                       // flag bytes: 0x81 an executable file, 0xFC a plain one, 0x03 a link
                       packer::file_record("flags-81", 0x81, "x") +
                       packer::file_record("flags-fc", 0xFC, "y") +
                       packer::link_record("flags-03", "empty", 0x03) +
                       packer::end_record();
  box.pack(stream);

  Outcome outcome = box.run({}, box.options({{"PROBE_LIST", "SELF"}}));

  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.err, "");
  Report report = parse_report(outcome.out);
  ASSERT_FALSE(report.list_error) << outcome.out;
  // In the probe's order (byte order of the names). Directories are made
  // 0700; with umask 022 a file is 0644 and an executable entry 0755
  // (execute wherever read is granted).
  std::vector<std::string> expected = {
      listed_dir("a", 0700),
      listed_dir("a/b", 0700),
      listed_dir("a/b/c", 0700),
      listed_file("a/b/c/deep.txt", 0644, deep),
      listed_dir("bin", 0700),
      listed_file("bin/tool", 0755, tool),
      listed_file("chunk", 0644, chunk),
      listed_file("chunk-plus", 0755, chunk_plus),
      listed_link("dangling", "no/such/target"),
      listed_dir("data", 0700),
      listed_file("data/plain.txt", 0644, plain),
      listed_file("empty", 0644, ""),
      listed_file("empty-exec", 0755, ""),
      listed_link("flags-03", "empty"),
      listed_file("flags-81", 0755, "x"),
      listed_file("flags-fc", 0644, "y"),
      listed_link("outside", outside),
      listed_file("probe", 0755, probe_bytes()),
      listed_link("replaced", "data/plain.txt"),
      listed_file("twice", 0644, "second"),
  };
  EXPECT_EQ(report.entries, expected);

  // The clean-up removed the tree but did not follow the link out of it.
  EXPECT_TRUE(box.leftovers().empty());
  EXPECT_EQ(test::read_file(outside + "/keep.txt"), "keep");
}

// The execute bits follow the read bits that the creation mode leaves: with a
// umask that takes group and other read away, only the owner may execute.
TEST(Tree, ExecuteBitsFollowReadBits) {
  struct Case {
    mode_t umask;
    unsigned executable_mode;
    unsigned plain_mode;
  };
  for (const Case& c : {Case{022, 0755, 0644},   // the usual mask
                        Case{027, 0750, 0640},   // no access for others
                        Case{077, 0700, 0600},   // owner only
                        Case{002, 0775, 0664},     // group-writable
                        // Masks that take execute bits but not read bits:
                        // the bits are added after creation.
                        Case{011, 0777, 0666}, Case{0133, 0755, 0644}}) {
    SCOPED_TRACE(c.umask);
    Sandbox box;
    umask(c.umask);
    box.pack(probe_record() + packer::file_record("x", ENTRY_EXECUTABLE, "x") +
             packer::file_record("p", 0, "p") + packer::end_record());
    Outcome outcome = box.run({}, box.options({{"PROBE_LIST", "SELF"}}));
    umask(022);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    Report report = parse_report(outcome.out);
    std::vector<std::string> expected = {listed_file("p", c.plain_mode, "p"),
                                         listed_file("probe", c.executable_mode, probe_bytes()),
                                         listed_file("x", c.executable_mode, "x")};
    EXPECT_EQ(report.entries, expected);
  }
}

// A payload of several frames is one entry stream: split anywhere (inside a
// name, a size field, file data), it unpacks to the same tree as one frame,
// whether the launcher decodes the frames one after the other or at once.
TEST(Tree, ManyFramesGiveTheSameTreeAsOne) {
  std::string stream = probe_record() + packer::file_record("lib/data.bin", 0, pattern(3 << 20, 5)) +
                       packer::link_record("lib/current", "data.bin") + packer::file_record("tail", 0, "tail");
  for (int i = 0; i < 8; ++i) stream += packer::file_record("many/" + std::to_string(i), 0, pattern(300000, i));
  stream += packer::end_record();
  std::string many;
  const size_t cuts[] = {stream.find("lib/data.bin") + 3, stream.find("lib/data.bin") + 15, 2 << 20, stream.size() - 2};
  size_t from = 0;
  for (size_t cut : cuts) {
    many += frame_of(stream.substr(from, cut - from));
    from = cut;
  }
  many += frame_of(stream.substr(from));
  std::vector<std::string> trees;
  for (const std::string& frames : {frame_of(stream), many}) {
    Sandbox box;
    box.write_image(launcher_bytes() + packer::attach(frames));
    Outcome outcome = box.run({}, box.options({{"PROBE_LIST", "SELF"}}));
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    Report report = parse_report(outcome.out);
    ASSERT_EQ(report.entries.size(), 14u) << outcome.out;  // two directories among them
    std::string listing;
    for (const std::string& entry : report.entries) listing += entry + "\n";
    trees.push_back(listing);
    EXPECT_TRUE(box.leftovers().empty());
  }
  EXPECT_EQ(trees[0], trees[1]);
}

}  // namespace
}  // namespace quobix::e2e
