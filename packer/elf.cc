// ELF facts of launchers and main programs: the checks of what gets attached
// and what the launcher will be asked to start.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packer/pack.h"
#include "payload/payload.h"

namespace quobix::packer {

namespace {

// Reads just enough of an ELF image to learn its type, its machine and the loader path that a
// dynamically linked file names in its program headers. Every offset is checked against the image,
// so a short or malformed file gives nullopt or a placeholder path instead of a read past the end.
// load_launcher reads the whole launcher and rejects anything read_elf does not accept as an
// executable, a file that already carries a payload, a machine other than the target's, and, when
// there is a target, any loader; without a target a loader only reaches the warn callback.
// main_program_warning checks a main program's first bytes against the launcher's machine and
// returns an empty string when nothing needs saying.
constexpr uint32_t PT_INTERPRETER = 3;

// Fields of either byte order and width, assembled byte by byte: an ELF file
// of another machine may be big-endian, and the image has no alignment.
struct Fields {
  std::string_view image;
  bool little;
  bool in_range(uint64_t offset, uint64_t width) const {
    // Comparing width with size - offset, after offset <= size, never forms offset + width, so
    // nothing wraps: with size 100, offset 96 and width 8 the check fails because 8 > 4.
    return offset <= image.size() && width <= image.size() - offset;
  }
  uint64_t get(uint64_t offset, unsigned width) const {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      // Byte i of the value comes from position i when little-endian and from width-1-i when
      // big-endian, so the bytes 01 02 read as 0x0201 and 0x0102 respectively.
      const auto byte = static_cast<unsigned char>(image[offset + (little ? i : width - 1 - i)]);
      value |= uint64_t{byte} << (8 * i);
    }
    return value;
  }
};

std::string read_whole(const std::string& path, const std::string& what) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PackError("cannot read " + what + " " + in_quotes(path) + ": " + strerror(errno));
  std::string bytes;
  struct stat st;
  // The reserve is only a hint: the loop reads to end of file, so a non-regular file or one that
  // grows is still read completely.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      throw PackError("cannot read " + what + " " + in_quotes(path) + ": " + strerror(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

}  // namespace

std::optional<ElfInfo> read_elf(std::string_view image) {
  // 52 bytes is a 32-bit ELF header; the 64-bit size is checked once the class is known.
  if (image.size() < 52 || image.compare(0, 4, "\x7f" "ELF") != 0) return std::nullopt;
  const auto elf_class = static_cast<unsigned char>(image[4]), order = static_cast<unsigned char>(image[5]);
  if ((elf_class != 1 && elf_class != 2) || (order != 1 && order != 2)) return std::nullopt;
  const bool wide = elf_class == 2;
  const Fields f{image, order == 1};
  if (wide && image.size() < 64) return std::nullopt;
  ElfInfo info;
  info.type = static_cast<uint16_t>(f.get(16, 2));
  info.machine = static_cast<uint16_t>(f.get(18, 2));
  const uint64_t table = wide ? f.get(32, 8) : f.get(28, 4);
  const uint64_t entry_size = f.get(wide ? 54 : 42, 2), count = f.get(wide ? 56 : 44, 2);
  // Entries shorter than a 32-bit (32) or 64-bit (56) program header would misplace the fields
  // read below, so such a table yields no interpreter.
  for (uint64_t i = 0; i < count && entry_size >= (wide ? 56u : 32u); ++i) {
    const uint64_t header = table + i * entry_size;
    if (!f.in_range(header, entry_size)) break;
    if (f.get(header, 4) != PT_INTERPRETER) continue;
    const uint64_t offset = wide ? f.get(header + 8, 8) : f.get(header + 4, 4);
    const uint64_t size = wide ? f.get(header + 32, 8) : f.get(header + 16, 4);
    // An empty or out-of-range loader path still marks the file as dynamic, so load_launcher still
    // rejects or warns about it.
    if (!f.in_range(offset, size) || size == 0) {
      info.interpreter = "(an unreadable loader path)";
    } else {
      std::string_view path = image.substr(offset, size);
      // Cut at the first NUL; when there is none, find returns npos and the whole segment is kept.
      info.interpreter = std::string(path.substr(0, path.find('\0')));
    }
    break;
  }
  return info;
}

std::string machine_name(uint16_t machine) {
  static constexpr struct {
    uint16_t machine;
    const char* name;
  } NAMES[] = {{3, "i386"}, {8, "mips"}, {20, "powerpc"}, {21, "powerpc64"}, {22, "s390"},
               {40, "arm"}, {62, "x86_64"}, {183, "aarch64"}, {243, "riscv"}, {258, "loongarch"}};
  for (const auto& known : NAMES)
    if (known.machine == machine) return known.name;
  // Unlisted numbers are shown raw, e.g. 50 gives "machine 50".
  return "machine " + std::to_string(machine);
}

Launcher load_launcher(const std::string& path, const Target* target,
                       const std::function<void(const std::string&)>& warn) {
  Launcher launcher;
  launcher.path = path;
  launcher.image = read_whole(path, "launcher");
  const std::string shown = "launcher " + in_quotes(path);
  std::optional<ElfInfo> elf = read_elf(launcher.image);
  if (!elf || !elf->executable()) throw PackError(shown + " is not an ELF executable");
  launcher.elf = *elf;
  const auto* bytes = reinterpret_cast<const unsigned char*>(launcher.image.data());
  const uint64_t size = launcher.image.size();
  // A valid trailer together with a valid header means a payload is already attached.
  if (payload_header_is_valid(bytes, size, read_payload_trailer(bytes, size)))
    throw PackError(shown + " is a packed file already; give the launcher itself");
  if (target && elf->machine != target->machine)
    throw PackError(shown + " is for " + machine_name(elf->machine) + ", not for " + target->name);
  if (!elf->interpreter.empty()) {
    if (target)
      throw PackError(shown + " is dynamically linked (it needs " + printable(elf->interpreter) +
                      "); a " + target->name + " launcher must be static");
    if (warn)
      warn(shown + " is dynamically linked: the packed file needs " + printable(elf->interpreter) +
           " and the launcher's libraries on the machine it runs on");
  }
  return launcher;
}

std::string main_program_warning(std::string_view name, std::string_view head, const ElfInfo& launcher) {
  const std::string shown = "main program " + in_quotes(name);
  if (std::optional<ElfInfo> elf = read_elf(head)) {
    if (elf->machine != launcher.machine)
      return shown + " is for " + machine_name(elf->machine) + ", the launcher for " +
             machine_name(launcher.machine);
    return "";
  }
  // A #! script is accepted with no machine check.
  if (head.substr(0, 2) == "#!") return "";
  return shown + " is neither an ELF executable nor a script starting with #!: the launcher cannot start it";
}

}  // namespace quobix::packer
