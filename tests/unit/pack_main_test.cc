// quobix-pack as a process: packing a tree, listing it, reading it back with
// the launcher's own stream reader, and every refusal leaving no file behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "packer/pack.h"
#include "payload/payload.h"
#include "support/support.h"

namespace quobix {
namespace {

using test::Outcome;
using test::read_file;
using test::run_process;
using test::TempDir;
using test::write_file;

constexpr uid_t NOBODY = 65534;

std::vector<std::string> directory_listing(const std::string& path) {
  std::vector<std::string> names = test::directory_names(path);
  std::sort(names.begin(), names.end());
  return names;
}

std::string big_data() {
  std::string data(32769, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  return data;
}

// The sample application; `reverse` creates the same tree in another order,
// so that directory order differs while the content does not.
void make_tree(const std::string& root, bool reverse = false) {
  std::vector<std::function<void()>> steps = {
      [&] { mkdir((root + "/bin").c_str(), 0755); },
      [&] { mkdir((root + "/data").c_str(), 0755); },
      [&] { mkdir((root + "/data/nested").c_str(), 0755); },
      [&] { mkdir((root + "/data/nested/deep").c_str(), 0755); },
      [&] { mkdir((root + "/lib").c_str(), 0755); },
  };
  for (auto& step : steps) step();
  std::vector<std::function<void()>> files = {
      [&] { write_file(root + "/bin/app", "#!/bin/sh\necho app\n", 0644); },
      [&] { write_file(root + "/bin/tool", "tool", 0755); },
      [&] { write_file(root + "/data/empty", "", 0644); },
      [&] { write_file(root + "/data/big", big_data(), 0600); },
      [&] { write_file(root + "/data/nested/deep/note.txt", "note\n", 0644); },
      [&] { symlink("missing/target", (root + "/dangling").c_str()); },
      [&] { write_file(root + "/lib/libx.so.1", "lib", 0755); },
      [&] { symlink("libx.so.1", (root + "/lib/libx.so").c_str()); },
  };
  if (reverse) std::reverse(files.begin(), files.end());
  for (auto& step : files) step();
}

// A small stand-in for the launcher: any file will do at the front.
std::string make_launcher(const TempDir& dir) {
  const std::string path = dir / "launcher";
  write_file(path, "#!stand-in launcher image\n", 0755);
  return path;
}

Outcome pack(const std::vector<std::string>& args, const test::ProcessOptions& options = {}) {
  std::vector<std::string> argv = {test::pack_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

TEST(PackMain, PacksListsAndReadsBackATree) {
  TempDir dir;
  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0755);
  make_tree(tree);
  const std::string launcher = make_launcher(dir);
  const std::string output = dir / "app.run";

  Outcome packed = pack({"-o", output, "--main", "bin/app", "--launcher", launcher, tree});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  EXPECT_EQ(packed.err, "");
  EXPECT_TRUE(std::regex_match(packed.out, std::regex("packed " + output +
                                                      ": 8 entries, [0-9]+ bytes in, [0-9]+ bytes out, "
                                                      "ratio [0-9]+\\.[0-9]{2}, [0-9]+\\.[0-9]{2} s\n")))
      << packed.out;
  struct stat st;
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"app.run", "launcher", "tree"}));

  const std::string image = read_file(output);
  const std::string launcher_bytes = read_file(launcher);
  ASSERT_EQ(image.compare(0, launcher_bytes.size(), launcher_bytes), 0);  // the launcher, unchanged
  EXPECT_EQ(image.substr(launcher_bytes.size(), 3), "QZV");

  Outcome listed = pack({"--list", output});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.err, "");
  const uint64_t frame_bytes = image.size() - launcher_bytes.size() - 3 - 8;
  EXPECT_EQ(listed.out,
            "file\tx\t19\tbin/app\n"  // the main program first, made executable
            "file\tx\t4\tbin/tool\n"
            "link\t-\t-> missing/target\tdangling\n"
            "file\t-\t32769\tdata/big\n"
            "file\t-\t0\tdata/empty\n"
            "file\t-\t5\tdata/nested/deep/note.txt\n"
            "link\t-\t-> libx.so.1\tlib/libx.so\n"
            "file\tx\t3\tlib/libx.so.1\n"
            "8 entries: 6 files (32800 bytes), 2 links; " +
                std::to_string(frame_bytes) + " bytes compressed; main program bin/app\n");

  // Read back with the launcher's stream reader, the way the extraction does.
  const auto* file = reinterpret_cast<const unsigned char*>(image.data());
  const uint64_t payload_length = read_payload_trailer(file, image.size());
  ASSERT_TRUE(payload_header_is_valid(file, image.size(), payload_length));
  open_payload_reader(file + image.size() - PAYLOAD_TRAILER_SIZE - payload_length, payload_length);
  struct Entry {
    uint8_t flags;
    std::string content;  // data, or the link target
  };
  std::vector<std::pair<std::string, Entry>> entries;
  char name[ENTRY_NAME_SIZE];
  for (;;) {
    read_payload_string(name, sizeof(name));
    if (name[0] == '\0') break;
    Entry entry;
    read_payload_bytes(&entry.flags, 1);
    if (entry.flags & ENTRY_SYMLINK) {
      char target[ENTRY_NAME_SIZE];
      read_payload_string(target, sizeof(target));
      entry.content = target;
    } else {
      unsigned char size_field[8];
      read_payload_bytes(size_field, 8);
      entry.content.resize(read_le64(size_field));
      if (!entry.content.empty()) read_payload_bytes(entry.content.data(), entry.content.size());
    }
    entries.emplace_back(name, entry);
  }
  close_payload_reader();
  const std::vector<std::pair<std::string, Entry>> expected = {
      {"bin/app", {ENTRY_EXECUTABLE, "#!/bin/sh\necho app\n"}},
      {"bin/tool", {ENTRY_EXECUTABLE, "tool"}},
      {"dangling", {ENTRY_SYMLINK, "missing/target"}},
      {"data/big", {0, big_data()}},
      {"data/empty", {0, ""}},
      {"data/nested/deep/note.txt", {0, "note\n"}},
      {"lib/libx.so", {ENTRY_SYMLINK, "libx.so.1"}},
      {"lib/libx.so.1", {ENTRY_EXECUTABLE, "lib"}},
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(entries[i].first, expected[i].first);
    EXPECT_EQ(entries[i].second.flags, expected[i].second.flags);
    EXPECT_EQ(entries[i].second.content, expected[i].second.content);
  }
}

TEST(PackMain, TheSameTreeGivesTheSameBytes) {
  TempDir dir;
  const std::string first = dir / "first", second = dir / "second";
  mkdir(first.c_str(), 0755);
  mkdir(second.c_str(), 0755);
  make_tree(first);
  make_tree(second, true);  // other creation order, so other directory order
  const std::string launcher = make_launcher(dir);
  std::vector<std::string> images;
  for (const std::string* tree : {&first, &first, &second}) {
    const std::string output = dir / ("out" + std::to_string(images.size()));
    Outcome outcome = pack({"--output=" + output, "--main=bin/app", "--launcher", launcher, *tree});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    images.push_back(read_file(output));
  }
  EXPECT_EQ(images[0], images[1]);
  EXPECT_EQ(images[0], images[2]);
}

TEST(PackMain, AnEmptyDirectoryIsLeftOutWithAWarning) {
  TempDir dir;
  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0755);
  write_file(tree + "/main", "m", 0755);
  mkdir((tree + "/cache").c_str(), 0755);
  mkdir((tree + "/cache/empty").c_str(), 0755);
  const std::string output = dir / "out";
  Outcome outcome = pack({"-o", output, "--main", "main", "--launcher", make_launcher(dir), "--level", "1", tree});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err,
            "quobix-pack: warning: empty directory 'cache/empty' left out: the packed format cannot hold it\n");
  Outcome listed = pack({"--list", output});
  EXPECT_EQ(listed.out.substr(0, listed.out.find('\n') + 1), "file\tx\t1\tmain\n");
}

TEST(PackMain, TheDefaultLauncherLiesBesideThePacker) {
  TempDir dir;
  const std::string tools = dir / "tools";
  mkdir(tools.c_str(), 0755);
  write_file(tools + "/quobix-pack", read_file(test::pack_path()), 0755);
  write_file(tools + "/quobix-launcher", "the launcher beside it", 0755);
  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0755);
  write_file(tree + "/main", "m", 0755);
  Outcome outcome = run_process({tools + "/quobix-pack", "-o", dir / "out", "--main", "main", tree});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(read_file(dir / "out").rfind("the launcher beside it", 0), 0u);
}

TEST(PackMain, HelpAndVersion) {
  Outcome help = pack({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: quobix-pack -o OUTPUT --main PROGRAM", 0), 0u);
  Outcome version = pack({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("quobix-pack [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

// ---- Refusals -------------------------------------------------------------------------

// A socket file in `directory`, bound and left behind.
bool make_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  strcpy(address.sun_path, path.c_str());
  bool made = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return made;
}

TEST(PackMain, RefusalsLeaveNoOutputBehind) {
  struct Row {
    const char* what;
    std::function<void(const std::string& tree)> prepare;  // changes to a valid tree
    std::vector<std::string> args;  // TREE, OUT, LAUNCHER stand for the paths
    std::string message;            // the line on standard error ({TREE}, {OUT}), "" to skip the comparison
    bool as_nobody = false;
  };
  auto none = [](const std::string&) {};
  const std::vector<std::string> standard = {"-o", "OUT", "--main", "main", "--launcher", "LAUNCHER", "TREE"};
  // The standard arguments with one option's value replaced ("" drops the
  // option), or with the operand TREE replaced.
  auto with = [&](std::vector<std::string> replace) {
    std::vector<std::string> args = standard;
    auto at = std::find(args.begin(), args.end(), replace[0]);
    if (replace[0] == "TREE") *at = replace[1];
    else if (replace[1].empty()) args.erase(at, at + 2);
    else *(at + 1) = replace[1];
    return args;
  };
  const std::vector<Row> rows = {
      {"the tree is missing", none, with({"TREE", "MISSING"}), ""},
      {"no --main", none, with({"--main", ""}), "quobix-pack: no main program given (--main PROGRAM; see --help)"},
      {"no -o", none, with({"-o", ""}), "quobix-pack: no output file given (-o OUTPUT; see --help)"},
      {"absolute --main", none, with({"--main", "/bin/sh"}),
       "quobix-pack: --main '/bin/sh' must be relative to the packed directory"},
      {"--main through ..", none, with({"--main", "../main"}),
       "quobix-pack: --main '../main' leads outside the packed directory"},
      {"--main through a link out of the tree",
       [](const std::string& tree) { symlink("/usr/bin", (tree + "/bin").c_str()); },
       with({"--main", "bin/env"}), "quobix-pack: --main 'bin/env' passes through the symbolic link 'bin'"},
      {"--main is a directory", [](const std::string& tree) { mkdir((tree + "/dir").c_str(), 0755); },
       with({"--main", "dir"}), "quobix-pack: --main 'dir' is not a regular file"},
      {"--main does not exist", none, with({"--main", "nothing"}), ""},
      {"a name of 1024 bytes",
       [](const std::string& tree) {
         std::string name;
         for (int i = 0; i < 4; ++i) {
           name += std::string(200, 'd') + "/";
           mkdir((tree + "/" + name).c_str(), 0755);
         }
         write_file(tree + "/" + name + std::string(1024 - name.size(), 'f'), "");
       },
       standard, ""},
      {"a link target of 1024 bytes",
       [](const std::string& tree) { symlink(std::string(1024, 't').c_str(), (tree + "/l").c_str()); }, standard,
       "quobix-pack: link target longer than 1023 bytes: 'l'"},
      {"a FIFO", [](const std::string& tree) { mkfifo((tree + "/fifo").c_str(), 0644); }, standard,
       "quobix-pack: cannot pack '{TREE}/fifo': it is a FIFO"},
      {"a socket", [](const std::string& tree) { ASSERT_TRUE(make_socket(tree + "/s")); }, standard,
       "quobix-pack: cannot pack '{TREE}/s': it is a socket"},
      {"an unreadable file", [](const std::string& tree) { write_file(tree + "/secret", "s", 0600); }, standard,
       "quobix-pack: cannot read '{TREE}/secret': Permission denied", true},
      {"an unreadable directory", [](const std::string& tree) { mkdir((tree + "/closed").c_str(), 0700); },
       standard, "quobix-pack: cannot read directory '{TREE}/closed': Permission denied", true},
      {"level 0", none, {"--level", "0", "-o", "OUT", "--main", "main", "TREE"}, ""},
      {"level 23", none, {"--level", "23", "-o", "OUT", "--main", "main", "TREE"},
       "quobix-pack: --level must be a whole number from 1 to 22, not '23'"},
      {"level not a number", none, {"--level=fast", "-o", "OUT", "--main", "main", "TREE"},
       "quobix-pack: --level must be a whole number from 1 to 22, not 'fast'"},
      {"the launcher is missing", none, with({"--launcher", "/nonexistent/launcher"}),
       "quobix-pack: cannot read launcher '/nonexistent/launcher': No such file or directory"},
      {"an unknown option", none, {"--fast", "-o", "OUT", "--main", "main", "TREE"},
       "quobix-pack: unknown option '--fast' (see --help)"},
      {"two directories", none, {"-o", "OUT", "--main", "main", "--launcher", "LAUNCHER", "TREE", "TREE"},
       "quobix-pack: more than one directory given"},
      {"the output is a directory", [](const std::string& tree) { mkdir((tree + "/../out/app").c_str(), 0755); },
       standard, "quobix-pack: cannot create '{OUT}': Is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string tree = dir / "tree", out_dir = dir / "out", output = out_dir + "/app";
    mkdir(tree.c_str(), 0755);
    mkdir(out_dir.c_str(), 0777);
    chmod(out_dir.c_str(), 0777);  // writable for the unprivileged rows
    write_file(tree + "/main", "m", 0755);
    const std::string launcher = make_launcher(dir);
    row.prepare(tree);
    const std::vector<std::string> before = directory_listing(out_dir);

    std::vector<std::string> args = row.args;
    for (std::string& arg : args) {
      if (arg == "TREE") arg = tree;
      else if (arg == "OUT") arg = output;
      else if (arg == "LAUNCHER") arg = launcher;
      else if (arg == "MISSING") arg = dir / "missing";
    }
    test::ProcessOptions options;
    if (row.as_nobody) options.run_as = NOBODY;
    Outcome outcome = pack(args, options);

    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.out, "");
    ASSERT_FALSE(outcome.err.empty());
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.err.back(), '\n');
    if (!row.message.empty()) {
      std::string expected = row.message;
      for (size_t at; (at = expected.find("{TREE}")) != std::string::npos;) expected.replace(at, 6, tree);
      for (size_t at; (at = expected.find("{OUT}")) != std::string::npos;) expected.replace(at, 5, output);
      EXPECT_EQ(outcome.err, expected + "\n");
    }
    EXPECT_EQ(directory_listing(out_dir), before);  // no output, no temporary
  }
}

TEST(PackMain, SpecificMessagesForTheCommonMistakes) {
  TempDir dir;
  const std::string launcher = make_launcher(dir);
  Outcome missing = pack({"-o", dir / "out", "--main", "m", "--launcher", launcher, dir / "missing"});
  EXPECT_EQ(missing.err, "quobix-pack: cannot open directory '" + (dir / "missing") + "': No such file or directory\n");
  mkdir((dir / "tree").c_str(), 0755);
  Outcome no_main = pack({"-o", dir / "out", "--main", "m", "--launcher", launcher, dir / "tree"});
  EXPECT_EQ(no_main.err, "quobix-pack: --main 'm': cannot examine '" + (dir / "tree/m") +
                             "': No such file or directory\n");
  EXPECT_FALSE(test::path_exists(dir / "out"));
}

TEST(PackMain, AFailedPackKeepsAnEarlierOutput) {
  TempDir dir;
  const std::string tree = dir / "tree", output = dir / "app";
  mkdir(tree.c_str(), 0755);
  write_file(tree + "/main", "m", 0755);
  write_file(output, "the previous build", 0755);
  mkfifo((tree + "/fifo").c_str(), 0644);
  Outcome outcome = pack({"-o", output, "--main", "main", "--launcher", make_launcher(dir), tree});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(read_file(output), "the previous build");
}

TEST(PackMain, DevicesAreRefused) {
  TempDir dir;
  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0755);
  write_file(tree + "/main", "m", 0755);
  if (mknod((tree + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod not permitted here";
  Outcome outcome = pack({"-o", dir / "out", "--main", "main", "--launcher", make_launcher(dir), tree});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "quobix-pack: cannot pack '" + tree + "/null': it is a character device\n");
  EXPECT_FALSE(test::path_exists(dir / "out"));
}

TEST(PackMain, ListingRefusesFilesThatAreNotPacked) {
  TempDir dir;
  const std::string plain = dir / "plain";
  write_file(plain, "#!/bin/sh\nexit 0\n", 0755);
  const std::string broken = dir / "broken";
  const std::string frame = test::compress_frame(packer::file_record("m", 1, std::string(100000, 'm')) +
                                                   packer::end_record());
  write_file(broken, packer::packed_image("L", frame.substr(0, frame.size() / 2)));
  struct Row {
    std::string path, message;
  } rows[] = {
      {plain, plain + ": not a packed file (no attached payload found)"},
      {broken, broken + ": the compressed payload is cut short"},
      {dir / "missing", "cannot open '" + (dir / "missing") + "': No such file or directory"},
  };
  for (const Row& row : rows) {
    Outcome outcome = pack({"--list", row.path});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.err, "quobix-pack: " + row.message + "\n");
  }
}

}  // namespace
}  // namespace quobix
