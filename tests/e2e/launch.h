// Fixtures shared by the launch option and cache tests: the probe packed with
// quobix-pack's own options (so the launcher under test carries a filled-in
// options block), a tmpfs for one test, and the cache entry's name.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>

#include "e2e.h"

namespace quobix::e2e {

inline std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

inline std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Packs the probe as `main` (plus `extra` files: name -> content) into
// box.app with quobix-pack and `pack_options`; the packed file is named by
// `output` (default box.app). Fails the test when quobix-pack does.
inline void pack_probe(const Sandbox& box, const std::vector<std::string>& pack_options,
                       const std::map<std::string, std::string>& extra = {}, const std::string& main = "probe",
                       const std::string& output = "") {
  const std::string tree = box.dir / "tree";
  std::filesystem::remove_all(tree);
  mkdir(tree.c_str(), 0755);
  auto put = [&](const std::string& name, const std::string& bytes, mode_t mode) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      mkdir((tree + "/" + name.substr(0, slash)).c_str(), 0755);
    test::write_file(tree + "/" + name, bytes, mode);
  };
  put(main, probe_bytes(), 0755);
  for (const auto& [name, content] : extra) put(name, content, 0644);
  std::vector<std::string> argv{test::pack_path(), "-o", output.empty() ? box.app : output, "--main", main,
                                "--level", "1", "--launcher", test::launcher_path()};
  argv.insert(argv.end(), pack_options.begin(), pack_options.end());
  argv.push_back(tree);
  Outcome packed = test::run_process(argv);
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
}

// The "launch cache" value of a packed file's listing: NAME-KEY.
inline std::string cache_entry_of(const std::string& packed_file) {
  Outcome listed = test::run_process({test::pack_path(), "--list", packed_file});
  size_t at = listed.out.find("launch\tcache\t");
  if (at == std::string::npos) return "";
  at += 13;
  return listed.out.substr(at, listed.out.find('\n', at) - at);
}

// A tmpfs mounted for one test (the tests run as root); unmounted lazily at
// the end of the scope.
class Tmpfs {
 public:
  Tmpfs(const std::string& path, const std::string& options, unsigned long flags = 0) : path_(path) {
    mkdir(path.c_str(), 0755);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", flags, options.c_str()) == 0;
    error_ = errno;
  }
  ~Tmpfs() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  std::string why_not() const { return test::error_text(error_); }

 private:
  std::string path_;
  bool mounted_ = false;
  int error_ = 0;
};

}  // namespace quobix::e2e
