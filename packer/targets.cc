// The machines quobix-pack packs for, and where their launchers are.
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "packer/pack.h"

namespace quobix::packer {

namespace {

struct Alias {
  const char* alias;
  const char* name;
};
// Alias matching is exact and case-sensitive, so "AMD64" is unknown. Names that are not aliases
// reach the lookup unchanged.
constexpr Alias ALIASES[] = {
    {"amd64", "x86_64"}, {"x86_64-linux-musl", "x86_64"}, {"x86-64", "x86_64"},
    {"arm64", "aarch64"}, {"aarch64-linux-musl", "aarch64"},
};

std::string own_directory() {
  std::vector<char> path(4096);
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  // When /proc/self/exe cannot be read, the current directory is used as the program's directory.
  if (n <= 0) return ".";
  std::string self(path.data(), static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const std::vector<Target>& known_targets() {
  static const std::vector<Target> targets = {{"x86_64", 62}, {"aarch64", 183}};
  return targets;
}

const Target& find_target(std::string_view name) {
  std::string_view canonical = name;
  for (const Alias& alias : ALIASES)
    if (name == alias.alias) canonical = alias.name;
  std::string names;
  for (const Target& target : known_targets()) {
    if (canonical == target.name) return target;
    names += (names.empty() ? "" : ", ") + std::string(target.name);
  }
  // The known names come from known_targets(), while the list of aliases is fixed text that
  // ALIASES must agree with.
  throw PackError("unknown target " + in_quotes(name) + " (known: " + names +
                  ", and the aliases amd64, arm64, x86_64-linux-musl, aarch64-linux-musl)");
}

// The target is chosen at compile time from the machine the packer itself was built for.
const Target& native_target() {
#if defined(__x86_64__)
  return find_target("x86_64");
#elif defined(__aarch64__)
  return find_target("aarch64");
#else
  throw PackError("no launcher is built for this machine: give --target or --launcher");
#endif
}

std::string target_launcher_path(const Target& target) {
  const std::string self = own_directory();
  const size_t slash = self.rfind('/');
  // For a packer at "/usr/bin/quobix-pack", self is "/usr/bin" and installed is "/usr/lib/quobix".
  // If that directory is absent, the base becomes "/usr/bin/targets". The result is base, then the
  // target name, then "quobix-launcher".
  const std::string installed = (slash == std::string::npos ? "." : self.substr(0, slash)) + "/lib/quobix";
  const std::string base = is_directory(installed) ? installed : self + "/targets";
  return base + "/" + target.name + "/quobix-launcher";
}

}  // namespace quobix::packer
