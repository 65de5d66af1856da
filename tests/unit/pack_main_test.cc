// quobix-pack as a process: packing a tree, listing it, reading it back with
// the launcher's own stream reader, and every refusal leaving no file behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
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

// The user id for rows marked as_nobody. Run under it, the pack cannot read the 0600 and 0700
// entries that the test's own user created.
constexpr uid_t NOBODY = 65534;

// The loader the native (glibc) launcher of the build names.
#if defined(__x86_64__)
const std::string ELF_LOADER = "/lib64/ld-linux-x86-64.so.2";
#else
// On aarch64 this is the loader named in the dynamic-launcher warning that the last warning row
// expects.
const std::string ELF_LOADER = "/lib/ld-linux-aarch64.so.1";
#endif

// Sorted so that comparisons do not depend on the order readdir returns names in.
std::vector<std::string> directory_listing(const std::string& path) {
  std::vector<std::string> names = test::directory_names(path);
  std::sort(names.begin(), names.end());
  return names;
}

std::string big_data() {
  // 32769 bytes, one over 32768. Byte i is (i * 7919) >> 3 cut to a char; for example, i = 1 gives
  // 989, stored as 221.
  std::string data(32769, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  return data;
}

// The sample application; `reverse` creates the same tree in another order,
// so that directory order differs while the content does not.
void make_tree(const std::string& root, bool reverse = false) {
  // The directories are always made first and in this order, so that every file's parent exists
  // even when the file steps run reversed.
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
  // Only the creation order of files and links changes, so the directory order differs while the
  // content stays the same.
  if (reverse) std::reverse(files.begin(), files.end());
  for (auto& step : files) step();
}

// A copy of the static launcher for this machine, the one packed by default.
std::string make_launcher(const TempDir& dir) {
  const std::string path = dir / "launcher";
  // The copy keeps mode 0755. Later tests compare its bytes with the start of the packed image.
  write_file(path, read_file(test::static_launcher_path()), 0755);
  return path;
}

Outcome pack(const std::vector<std::string>& args, const test::ProcessOptions& options = {}) {
  // Runs the quobix-pack binary with the given arguments and returns its exit code and output.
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
  // One summary line on standard output. Sizes and the time vary, so only their shapes are
  // matched; the ratio and seconds have two decimals.
  EXPECT_TRUE(std::regex_match(packed.out, std::regex("packed " + output +
                                                      ": 8 entries, [0-9]+ bytes in, [0-9]+ bytes out, "
                                                      "ratio [0-9]+\\.[0-9]{2}, [0-9]+\\.[0-9]{2} s\n")))
      << packed.out;
  struct stat st;
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  // The output is executable, with mode 0755 whatever the tree's modes are.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Besides the output, only the launcher and the tree are there, so no temporary file is left
  // behind.
  EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"app.run", "launcher", "tree"}));

  const std::string image = read_file(output);
  const std::string launcher_bytes = read_file(launcher);
  // The launcher bytes come first and unchanged, followed by the payload magic "QZV".
  ASSERT_EQ(image.compare(0, launcher_bytes.size(), launcher_bytes), 0);  // the launcher, unchanged
  EXPECT_EQ(image.substr(launcher_bytes.size(), 3), "QZV");

  Outcome listed = pack({"--list", output});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.err, "");
  // The frame is what remains after the launcher, the 3-byte magic and the 8-byte trailer.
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
  // The trailer gives the payload length. The payload, magic included, ends just before the
  // trailer, so it starts PAYLOAD_TRAILER_SIZE + payload_length bytes from the end.
  const uint64_t payload_length = read_payload_trailer(file, image.size());
  ASSERT_TRUE(payload_header_is_valid(file, image.size(), payload_length));
  open_payload_reader(file + image.size() - PAYLOAD_TRAILER_SIZE - payload_length, payload_length);
  struct Entry {
    uint8_t flags;
    std::string content;  // data, or the link target
  };
  std::vector<std::pair<std::string, Entry>> entries;
  // Names are read NUL-terminated into a buffer of ENTRY_NAME_SIZE. An empty name is the end
  // record.
  char name[ENTRY_NAME_SIZE];
  for (;;) {
    read_payload_string(name, sizeof(name));
    if (name[0] == '\0') break;
    Entry entry;
    read_payload_bytes(&entry.flags, 1);
    // A link carries its target string. Any other entry carries an 8-byte little-endian size
    // followed by that many data bytes.
    if (entry.flags & ENTRY_SYMLINK) {
      char target[ENTRY_NAME_SIZE];
      read_payload_string(target, sizeof(target));
      entry.content = target;
    } else {
      unsigned char size_field[8];
      read_payload_bytes(size_field, 8);
      entry.content.resize(read_le64(size_field));
      // An empty file has no data bytes, so nothing is read and the empty string's buffer is never
      // used.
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

// Packs the same tree twice and a tree made in the other order once. All three images must be byte
// for byte the same.
TEST(PackMain, TheSameTreeGivesTheSameBytes) {
  TempDir dir;
  const std::string first = dir / "first", second = dir / "second";
  mkdir(first.c_str(), 0755);
  mkdir(second.c_str(), 0755);
  make_tree(first);
  make_tree(second, true);  // other creation order, so other directory order
  const std::string launcher = make_launcher(dir);
  std::vector<std::string> images;
  // images.size() numbers the outputs out0, out1 and out2.
  for (const std::string* tree : {&first, &first, &second}) {
    const std::string output = dir / ("out" + std::to_string(images.size()));
    Outcome outcome = pack({"--output=" + output, "--main=bin/app", "--launcher", launcher, *tree});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    images.push_back(read_file(output));
  }
  EXPECT_EQ(images[0], images[1]);
  EXPECT_EQ(images[0], images[2]);
}

// An empty directory cannot be stored, because entries are only files and links. cache/empty is
// left out with a warning, while the pack still succeeds.
TEST(PackMain, AnEmptyDirectoryIsLeftOutWithAWarning) {
  TempDir dir;
  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0755);
  write_file(tree + "/main", "#!/bin/sh\n", 0755);
  mkdir((tree + "/cache").c_str(), 0755);
  mkdir((tree + "/cache/empty").c_str(), 0755);
  const std::string output = dir / "out";
  Outcome outcome = pack({"-o", output, "--main", "main", "--launcher", make_launcher(dir), "--level", "1", tree});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err,
            "quobix-pack: warning: empty directory 'cache/empty' left out: the packed format cannot hold it\n");
  Outcome listed = pack({"--list", output});
  // The first listing line is the main program: 10 bytes of "#!/bin/sh\n", marked executable.
  EXPECT_EQ(listed.out.substr(0, listed.out.find('\n') + 1), "file\tx\t10\tmain\n");
}

// The installed layout: bin/quobix-pack and lib/quobix/<machine>/quobix-launcher.
// Reached through a link to quobix-pack and after the prefix moved, the
// launchers are still found beside its real location; a target whose
// launcher is not there is refused in one line.
TEST(PackMain, AMovedPrefixFindsItsLaunchers) {
  // Builds an installed prefix with the launcher only for the host machine, moves the whole
  // prefix, and runs quobix-pack through a symbolic link without --launcher. The launcher can then
  // be found only from the binary's real location.
  TempDir dir;
  const std::string prefix = dir / "prefix", moved = dir / "moved";
  const std::string machine = QUOBIX_HOST_ARCH, other = machine == "x86_64" ? "aarch64" : "x86_64";
  for (const std::string& sub : std::vector<std::string>{"", "/bin", "/lib", "/lib/quobix", "/lib/quobix/" + machine})
    mkdir((prefix + sub).c_str(), 0755);
  write_file(prefix + "/bin/quobix-pack", read_file(test::pack_path()), 0755);
  const std::string launcher = read_file(test::static_launcher_path());
  write_file(prefix + "/lib/quobix/" + machine + "/quobix-launcher", launcher, 0755);
  ASSERT_EQ(rename(prefix.c_str(), moved.c_str()), 0);
  symlink((moved + "/bin/quobix-pack").c_str(), (dir / "quobix-pack").c_str());
  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0755);
  write_file(tree + "/main", "#!/bin/sh\n", 0755);

  Outcome outcome = run_process({dir / "quobix-pack", "-q", "-o", dir / "out", "--main", "main", tree});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  // The output must start with the host launcher taken from the moved prefix.
  EXPECT_EQ(read_file(dir / "out").compare(0, launcher.size(), launcher), 0);

  Outcome version = run_process({dir / "quobix-pack", "--version"});
  EXPECT_NE(version.out.find("target " + machine), std::string::npos) << version.out;
  // The other machine's launcher directory was never created, so this target is refused and no
  // output file may appear.
  Outcome missing = run_process({dir / "quobix-pack", "--target", other, "-o", dir / "other", "--main", "main", tree});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "quobix-pack: no launcher for " + other + ": " + moved + "/lib/quobix/" + other +
                             "/quobix-launcher is missing (quobix-pack was built without that target's "
                             "toolchain; see --version)\n");
  EXPECT_FALSE(test::path_exists(dir / "other"));
}

TEST(PackMain, HelpAndVersion) {
  Outcome help = pack({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // rfind at position 0 checks that the help text starts with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: quobix-pack -o OUTPUT --main PROGRAM", 0), 0u);
  Outcome version = pack({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  const std::string targets = std::string(QUOBIX_BUILD_DIR) + "/targets/";
  // --version lists one line per target, with its launcher path under the build directory.
  EXPECT_EQ(version.out, "quobix-pack " QUOBIX_VERSION "\n"
                         "target x86_64   " + targets + "x86_64/quobix-launcher\n"
                         "target aarch64  " + targets + "aarch64/quobix-launcher\n");
}

// ---- Refusals -------------------------------------------------------------------------

// A socket file in `directory`, bound and left behind.
bool make_socket(const std::string& path) {
  // Binds a Unix socket at path, so that a socket file is left in the tree. The path must fit
  // sun_path with its NUL, otherwise false is returned and nothing is made.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  strcpy(address.sun_path, path.c_str());
  bool made = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return made;
}

// Each row prepares a fresh valid tree, applies one defect, runs the pack and expects exit code 1,
// exactly one line on standard error, nothing on standard output, and no new file in the output
// directory.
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
         // Four directories of 200 'd's plus a '/' make 804 characters. The file name then takes
         // 1024 - 804 = 220 'f's, so the whole relative name is 1024 bytes.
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
      {"an unknown option", none, {"--faster", "-o", "OUT", "--main", "main", "TREE"},
       "quobix-pack: unknown option '--faster' (see --help)"},
      {"a flag with a value", none, {"--fast=yes", "-o", "OUT", "--main", "main", "TREE"},
       "quobix-pack: option '--fast' takes no value"},
      {"level 20 without --ultra", none, {"--level", "20", "-o", "OUT", "--main", "main", "TREE"},
       "quobix-pack: --level 20 needs --ultra: it raises the launcher's memory on the target to 128 MB"},
      {"--fast and --level", none, {"--fast", "--level", "9", "-o", "OUT", "--main", "main", "TREE"},
       "quobix-pack: --fast and --level exclude each other"},
      {"no threads", none, {"--threads", "0", "-o", "OUT", "--main", "main", "TREE"},
       "quobix-pack: --threads must be a whole number from 1 to 256, not '0'"},
      {"an unknown target", none, {"--target", "sparc", "-o", "OUT", "--main", "main", "TREE"},
       "quobix-pack: unknown target 'sparc' (known: x86_64, aarch64, and the aliases amd64, arm64, "
       "x86_64-linux-musl, aarch64-linux-musl)"},
      {"a launcher that is no ELF file", none, with({"--launcher", "/etc/passwd"}),
       "quobix-pack: launcher '/etc/passwd' is not an ELF executable"},
      {"a packed file as the launcher",
       [](const std::string& tree) {
         // An image packed with only an end record, written beside the tree and used as the
         // launcher.
         write_file(tree + "/../packed", packer::packed_image(read_file(test::static_launcher_path()),
                                                              test::compress_frame(packer::end_record())));
       },
       with({"--launcher", "PACKED"}), "quobix-pack: launcher '{PACKED}' is a packed file already; give the launcher itself"},
      {"a launcher of another machine", none,
       {"--target", "x86_64", "--launcher", "AARCH64", "-o", "OUT", "--main", "main", "TREE"},
       "quobix-pack: launcher '{AARCH64}' is for aarch64, not for x86_64"},
      {"a dynamic launcher for a target", none,
       {"--target", "x86_64", "--launcher", "NATIVE", "-o", "OUT", "--main", "main", "TREE"}, ""},
      {"an excluded main program", none, {"--exclude", "ma*", "-o", "OUT", "--main", "main", "TREE"},
       "quobix-pack: --main 'main' is left out by --exclude 'ma*'"},
      {"two directories", none, {"-o", "OUT", "--main", "main", "--launcher", "LAUNCHER", "TREE", "TREE"},
       "quobix-pack: more than one directory given"},
      {"the output is a directory", [](const std::string& tree) { mkdir((tree + "/../out/app").c_str(), 0755); },
       standard, "quobix-pack: cannot create '{OUT}': Is a directory"},
  };
  // The aarch64 launcher from the build directory, substituted for "AARCH64" in the arguments and
  // in the message.
  const std::string aarch64_launcher = std::string(QUOBIX_BUILD_DIR) + "/targets/aarch64/quobix-launcher";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string tree = dir / "tree", out_dir = dir / "out", output = out_dir + "/app";
    mkdir(tree.c_str(), 0755);
    mkdir(out_dir.c_str(), 0777);
    // The mode given to mkdir is reduced by the umask, so chmod sets 0777 explicitly.
    chmod(out_dir.c_str(), 0777);  // writable for the unprivileged rows
    write_file(tree + "/main", "#!/bin/sh\n", 0755);
    const std::string launcher = make_launcher(dir);
    // prepare runs after the main program and the launcher copy exist, so each row changes an
    // otherwise valid setup.
    row.prepare(tree);
    // A snapshot of the output directory, compared at the end, so that a leftover output or
    // temporary name is caught.
    const std::vector<std::string> before = directory_listing(out_dir);

    std::vector<std::string> args = row.args;
    // Replaces the placeholders with this row's real paths. Any other argument passes through
    // unchanged.
    for (std::string& arg : args) {
      if (arg == "TREE") arg = tree;
      else if (arg == "OUT") arg = output;
      else if (arg == "LAUNCHER") arg = launcher;
      else if (arg == "MISSING") arg = dir / "missing";
      else if (arg == "PACKED") arg = dir / "packed";
      else if (arg == "AARCH64") arg = aarch64_launcher;
      else if (arg == "NATIVE") arg = test::launcher_path();
    }
    test::ProcessOptions options;
    if (row.as_nobody) options.run_as = NOBODY;
    Outcome outcome = pack(args, options);

    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.out, "");
    ASSERT_FALSE(outcome.err.empty());
    // Exactly one newline, and at the end, so the refusal is a single line.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.err.back(), '\n');
    if (!row.message.empty()) {
      std::string expected = row.message;
      // Each placeholder is replaced at every place it occurs, with its length (6, 5, 8, 9)
      // removed at each match.
      for (size_t at; (at = expected.find("{TREE}")) != std::string::npos;) expected.replace(at, 6, tree);
      for (size_t at; (at = expected.find("{OUT}")) != std::string::npos;) expected.replace(at, 5, output);
      for (size_t at; (at = expected.find("{PACKED}")) != std::string::npos;) expected.replace(at, 8, dir / "packed");
      for (size_t at; (at = expected.find("{AARCH64}")) != std::string::npos;) expected.replace(at, 9, aarch64_launcher);
      EXPECT_EQ(outcome.err, expected + "\n");
    }
    EXPECT_EQ(directory_listing(out_dir), before);  // no output, no temporary
  }
}

TEST(PackMain, SpecificMessagesForTheCommonMistakes) {
  TempDir dir;
  const std::string launcher = make_launcher(dir);
  Outcome missing = pack({"-o", dir / "out", "--main", "m", "--launcher", launcher, dir / "missing"});
  // A missing tree is reported with "open directory". A missing --main is reported as a failure to
  // examine the path inside the tree.
  EXPECT_EQ(missing.err, "quobix-pack: cannot open directory '" + (dir / "missing") + "': No such file or directory\n");
  mkdir((dir / "tree").c_str(), 0755);
  Outcome no_main = pack({"-o", dir / "out", "--main", "m", "--launcher", launcher, dir / "tree"});
  EXPECT_EQ(no_main.err, "quobix-pack: --main 'm': cannot examine '" + (dir / "tree/m") +
                             "': No such file or directory\n");
  EXPECT_FALSE(test::path_exists(dir / "out"));
}

// A FIFO in the tree makes the pack fail after it has started. The file already at the output path
// must keep its earlier content.
TEST(PackMain, AFailedPackKeepsAnEarlierOutput) {
  TempDir dir;
  const std::string tree = dir / "tree", output = dir / "app";
  mkdir(tree.c_str(), 0755);
  write_file(tree + "/main", "#!/bin/sh\n", 0755);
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
  write_file(tree + "/main", "#!/bin/sh\n", 0755);
  // Creating the character device (1, 3) needs privilege. Without it the test is skipped rather
  // than failed.
  if (mknod((tree + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod not permitted here";
  Outcome outcome = pack({"-o", dir / "out", "--main", "main", "--launcher", make_launcher(dir), tree});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "quobix-pack: cannot pack '" + tree + "/null': it is a character device\n");
  EXPECT_FALSE(test::path_exists(dir / "out"));
}

// ---- What goes in ----------------------------------------------------------------------

TEST(PackMain, ExcludedFilesAndTheOutputStayOut) {
  // The output lies inside the tree being packed. ".app.run.Ab3dEf" has the shape of an unfinished
  // output's name, while ".app.run.kept" does not and so is packed.
  TempDir dir;
  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0755);
  make_tree(tree);
  write_file(tree + "/bin/app.pyc", "compiled");
  mkdir((tree + "/data/__pycache__").c_str(), 0755);
  write_file(tree + "/data/__pycache__/x.pyc", "compiled");
  const std::string output = tree + "/app.run";
  write_file(output, "an earlier output", 0755);
  write_file(tree + "/.app.run.Ab3dEf", "an unfinished output of a killed run");
  write_file(tree + "/.app.run.kept", "not a temporary name");

  Outcome outcome = pack({"-o", output, "--main", "bin/app", "--launcher", make_launcher(dir), "--exclude", "*.pyc",
                          "--exclude=__pycache__", "--exclude", "data/nested", "--exclude", "lib/*.so", tree});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err,
            "quobix-pack: warning: '.app.run.Ab3dEf' left out: it is the output file or an unfinished one\n"
            "quobix-pack: warning: 'app.run' left out: it is the output file or an unfinished one\n");
  Outcome listed = pack({"--list", output});
  // Keeps the last tab-separated field of each line, which is the entry name, followed by a space.
  const std::string names = std::regex_replace(listed.out, std::regex("[^\n]*\t([^\t\n]*)\n"), "$1 ");
  // Cuts after "lib/libx.so.1", which drops the summary line. ".app.run.kept" comes right after
  // the main program because '.' sorts before 'b'.
  EXPECT_EQ(names.substr(0, names.find(' ', names.rfind(".so.1"))),
            "bin/app .app.run.kept bin/tool dangling data/big data/empty lib/libx.so.1");
}

TEST(PackMain, LaunchersAndMainProgramsThatWouldNotRunGetAWarning) {
  TempDir dir;
  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0755);
  write_file(tree + "/text", "plain text", 0755);
  write_file(tree + "/arm", read_file(std::string(QUOBIX_BUILD_DIR) + "/targets/aarch64/quobix-launcher"), 0755);
  write_file(tree + "/script", "#!/bin/sh\n", 0755);
  // The host machine name, used to predict the warning for a main program built for aarch64.
  const std::string machine = QUOBIX_HOST_ARCH == std::string("x86_64") ? "x86_64" : "aarch64";
  const std::string arm_warning = "quobix-pack: warning: main program 'arm' is for aarch64, the launcher for " + machine + "\n";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"--main", "text"},
       "quobix-pack: warning: main program 'text' is neither an ELF executable nor a script starting with #!: "
       "the launcher cannot start it\n"},
      {{"--main", "arm"}, machine == "aarch64" ? "" : arm_warning},
      {{"--main", "arm", "--target", "arm64"}, ""},
      {{"--main", "script", "--launcher", test::launcher_path()},
       "quobix-pack: warning: launcher '" + test::launcher_path() +
           "' is dynamically linked: the packed file needs " + ELF_LOADER +
           " and the launcher's libraries on the machine it runs on\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"-o", dir / "out", "--fast"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(tree);
    Outcome outcome = pack(args);
    // row.args[1] is the main program's name, which labels the row.
    SCOPED_TRACE(row.args[1]);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, row.err);
  }
}

// Frames in the payload of a packed file image.
size_t frame_count(const std::string& image) {
  // The last 8 bytes hold the payload length. The payload starts that many bytes before the
  // trailer, and 3 is added to skip the magic.
  uint64_t length = 0;
  memcpy(&length, image.data() + image.size() - 8, 8);
  const char* at = image.data() + image.size() - 8 - length + 3;
  size_t left = static_cast<size_t>(length - 3), frames = 0;
  while (left > 0) {
    // Steps through the frames one at a time by their compressed sizes. Bytes that are not a frame
    // make the count 0.
    size_t size = ZSTD_findFrameCompressedSize(at, left);
    if (ZSTD_isError(size)) return 0;
    at += size, left -= size, ++frames;
  }
  return frames;
}

TEST(PackMain, OneAndTwoThreadsWriteTheSameBytes) {
  TempDir dir;
  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0755);
  write_file(tree + "/main", "#!/bin/sh\n", 0755);
  // Three compression jobs at --fast (8 MiB each), in files of mixed kinds.
  std::string text;
  // At least 9 MiB of text, so each part exceeds the 8 MiB jobs at --fast.
  for (uint64_t i = 0; text.size() < (9u << 20); ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the data\n";
  // Each part starts 1000 bytes further into the text and ends with big_data, so the three files
  // differ.
  for (int i = 0; i < 3; ++i) write_file(tree + "/part" + std::to_string(i), text.substr(i * 1000) + big_data());
  // One frame, the default frames, and frames smaller than a job.
  for (const char* frame_size : {"0", "8M", "1M"}) {
    SCOPED_TRACE(std::string("--frame-size ") + frame_size);
    std::vector<std::string> images;
    for (const char* threads : {"1", "2"}) {
      const std::string output = dir / (std::string("out") + threads);
      Outcome outcome = pack({"--fast", "--threads", threads, "--frame-size", frame_size, "-o", output, "--main", "main", tree});
      ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
      EXPECT_EQ(outcome.err, "");  // standard error is a pipe: no progress line
      images.push_back(read_file(output));
    }
    EXPECT_EQ(images[0], images[1]);
    const size_t frames = frame_count(images[0]);
    // --frame-size 0 gives a single frame. The other sizes over three files of more than 9 MiB
    // must give more than 3 frames.
    if (std::string(frame_size) == "0") EXPECT_EQ(frames, 1u);
    else EXPECT_GT(frames, 3u);
    // out1 is the image from the last threads value, "2". It must pass --verify for every frame
    // size.
    Outcome verified = pack({"--verify", dir / "out1"});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
  }
  Outcome quiet = pack({"--quiet", "-o", dir / "quiet", "--fast", "--main", "main", tree});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
  // out1 is overwritten with a one-worker pack at the default frame size. It must equal the
  // --quiet pack made with the default thread count.
  Outcome one_worker = pack({"--fast", "--threads", "1", "-o", dir / "out1", "--main", "main", tree});
  ASSERT_EQ(one_worker.exit_code, 0) << one_worker.err;
  EXPECT_EQ(read_file(dir / "quiet"), read_file(dir / "out1"));  // the default: one worker per core, 8M frames
}

// ---- Reading packed files -------------------------------------------------------------

TEST(PackMain, VerifyInfoAndExtractOnAGoodFile) {
  TempDir dir;
  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0755);
  make_tree(tree);
  const std::string launcher = make_launcher(dir);
  const std::string output = dir / "app";
  ASSERT_EQ(pack({"-q", "-o", output, "--main", "bin/app", "--launcher", launcher, "--level", "5", tree}).exit_code, 0);
  // The frame size is the file size minus the launcher, the 3-byte magic and the 8-byte trailer.
  const size_t frame_bytes = read_file(output).size() - read_file(launcher).size() - 11;

  Outcome verified = pack({"--verify", output});
  EXPECT_EQ(verified.exit_code, 0);
  EXPECT_EQ(verified.out, output + ": ok, 8 entries (6 files, 2 links)\n");
  EXPECT_EQ(verified.err, "");

  Outcome info = pack({"--info", output});
  EXPECT_EQ(info.exit_code, 0);
  EXPECT_EQ(info.err, "");
  const std::string machine = QUOBIX_HOST_ARCH;
  EXPECT_EQ(info.out, "launcher:     " + machine + ", static, " + std::to_string(read_file(launcher).size()) +
                          " bytes\n"
                          "compressed:   " + std::to_string(frame_bytes) + " bytes\n"
                          "uncompressed: 32980 bytes\n"  // as the summary of the pack says
                          "window:       32.2 KiB\n"  // a single segment: the window is the content
                          "entries:      8 entries (6 files, 2 links)\n"
                          "main program: bin/app\n");

  const std::string unpacked = dir / "unpacked";
  Outcome extracted = pack({"--extract", output, unpacked});
  EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_EQ(extracted.out, "extracted " + output + " into " + unpacked + ": 8 entries (6 files, 2 links)\n");
  EXPECT_EQ(read_file(unpacked + "/data/big"), big_data());
  EXPECT_EQ(read_file(unpacked + "/data/nested/deep/note.txt"), "note\n");
  char target[64] = {};
  EXPECT_GT(readlink((unpacked + "/lib/libx.so").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "libx.so.1");
  struct stat st;
  ASSERT_EQ(stat((unpacked + "/bin/app").c_str(), &st), 0);
  // The main program was written 0644 but is extracted executable. data/empty stays without the
  // execute bit.
  EXPECT_TRUE(st.st_mode & S_IXUSR);  // the main program, marked executable
  ASSERT_EQ(stat((unpacked + "/data/empty").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);

  // Into an existing empty directory, but never into one that holds anything.
  const std::string empty = dir / "empty";
  mkdir(empty.c_str(), 0755);
  // An existing empty directory is accepted as the target. unpacked already holds the first
  // extraction and is refused.
  EXPECT_EQ(pack({"--extract", output, empty}).exit_code, 0);
  Outcome again = pack({"--extract", output, unpacked});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "quobix-pack: '" + unpacked + "' is not empty\n");
}

TEST(PackMain, EveryBadFileGetsOneLineFromEveryCommand) {
  TempDir dir;
  const std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0755);
  make_tree(tree);
  const std::string good = dir / "good";
  ASSERT_EQ(pack({"-q", "-o", good, "--main", "bin/app", "--launcher", make_launcher(dir), tree}).exit_code, 0);
  const std::string image = read_file(good);
  const size_t launcher_size = read_file(make_launcher(dir)).size();
  std::string flipped = image;
  // Flips bit 0x20 of a byte halfway into the frame. The frame starts after the launcher and the
  // 3-byte magic and is image.size() - launcher_size - 11 bytes long.
  flipped[launcher_size + 3 + (image.size() - launcher_size - 11) / 2] ^= 0x20;  // inside the frame
  // Drops the trailer, appends "XX", and writes a trailer whose length is the old payload length
  // plus 2, so the two bytes count as payload behind the frame.
  std::string behind = image.substr(0, image.size() - 8) + "XX" +
                       packer::le64(image.size() - launcher_size - 8 + 2);  // bytes behind the frame

  struct Row {
    const char* what;
    std::string bytes;
    std::string message;  // after "quobix-pack: FILE: "; "" to take --verify's for every command
    bool launcher_accepts = false;  // --list reads as the launcher does and passes
  } rows[] = {
      {"cut short", image.substr(0, image.size() - 100), "not a packed file (no attached payload found)"},
      {"no trailer", image.substr(0, image.size() - 8), "not a packed file (no attached payload found)"},
      {"not a packed file", read_file(test::static_launcher_path()), "not a packed file (no attached payload found)"},
      {"a flipped byte", flipped, ""},
      {"bytes behind the frame", behind, "bytes behind the compressed frame", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string bad = dir / "bad";
    write_file(bad, row.bytes, 0755);
    std::string message = row.message;
    // For the flipped byte the zstd text is not fixed. It is taken from --verify's own error, with
    // the "quobix-pack: FILE: " prefix and the newline removed, and it must be a broken-payload
    // message.
    if (message.empty()) {
      message = pack({"--verify", bad}).err;
      ASSERT_EQ(message.rfind("quobix-pack: " + bad + ": the compressed payload is broken: ", 0), 0u) << message;
      message = message.substr(("quobix-pack: " + bad + ": ").size());
      message.pop_back();
    }
    const std::string unpacked = dir / "unpacked";
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"--verify", bad}, {"--info", bad}, {"--extract", bad, unpacked}, {"--list", bad}}) {
      SCOPED_TRACE(command[0]);
      Outcome outcome = pack(command);
      // Reading only up to the end record, --list does not reach the bytes behind the frame and
      // succeeds.
      if (command[0] == "--list" && row.launcher_accepts) {
        EXPECT_EQ(outcome.exit_code, 0);
        continue;
      }
      EXPECT_EQ(outcome.exit_code, 1);
      EXPECT_EQ(outcome.err, "quobix-pack: " + bad + ": " + message + "\n");
      // --list's standard output is left unchecked. The other commands must print nothing on it.
      if (command[0] != "--list") {
        EXPECT_EQ(outcome.out, "");
      }
      // Also after --extract fails, the target directory must not exist.
      EXPECT_FALSE(test::path_exists(unpacked));  // nothing left of a failed extraction
    }
  }
  Outcome missing = pack({"--verify", dir / "missing"});
  EXPECT_EQ(missing.err, "quobix-pack: cannot open '" + (dir / "missing") + "': No such file or directory\n");
  // Two read commands at once are refused before either file is read.
  Outcome two = pack({"--verify", good, "--info", good});
  EXPECT_EQ(two.err, "quobix-pack: --verify and --info exclude each other\n");
}

}  // namespace
}  // namespace quobix
