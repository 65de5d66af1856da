// quobix-pack: packs a directory tree behind the launcher into one
// executable file; lists, verifies, describes or unpacks a packed file.
//
// Standard output: the listing, the verdict, the description, and after a
// pack one summary line. Standard error: warnings, errors (one line each,
// "quobix-pack: ..."), and on a terminal a progress line that is cleared
// again. Exit status 0 on success, 1 on any refusal or failure.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packer/pack.h"
#include "payload/payload.h"

#ifndef QUOBIX_VERSION
#error "QUOBIX_VERSION must be defined by the build"
#endif

namespace {

namespace packer = quobix::packer;
using packer::PackError;

// Printed for -h or --help before any other argument is parsed.
constexpr const char USAGE[] =
    "Usage: quobix-pack -o OUTPUT --main PROGRAM [OPTION...] DIR\n"
    "       quobix-pack --list FILE | --verify FILE | --info FILE\n"
    "       quobix-pack --extract FILE DIR\n"
    "\n"
    "Packs the directory tree DIR behind the launcher into the executable file\n"
    "OUTPUT. Started, OUTPUT unpacks the tree into a fresh temporary directory,\n"
    "runs PROGRAM from it with the user's arguments and removes it again.\n"
    "\n"
    "  -o, --output OUTPUT  the file to write (mode 0755); replaced only on success\n"
    "  --main PROGRAM       the main program: a regular file in DIR, given\n"
    "                       relative to DIR; it is packed first and made executable\n"
    "  --target MACHINE     the machine OUTPUT runs on: x86_64 (amd64) or aarch64\n"
    "                       (arm64); default: this machine's. Its static launcher\n"
    "                       comes with quobix-pack (see --version)\n"
    "  --launcher FILE      attach to this launcher instead; with --target it must\n"
    "                       be a static one of that machine\n"
    "  --exclude PATTERN    leave out files and directories matching the glob\n"
    "                       PATTERN: with a \"/\" matched against the path relative\n"
    "                       to DIR, else against the last name; repeatable\n"
    "  --level N            zstd compression level, 1 to 19 (default 19)\n"
    "  --ultra              allow levels 20 to 22: their 128 MiB window raises the\n"
    "                       launcher's memory on the target to about 128 MB\n"
    "  --fast               level 3, for test builds\n"
    "  --threads N          compression workers (default: one per core); the\n"
    "                       output is the same for every N\n"
    "  --frame-size SIZE    start a new zstd frame after every SIZE bytes of the\n"
    "                       entry stream (K, M suffixes; default 8M), so that the\n"
    "                       launcher decodes one frame per core at once; 0: one\n"
    "                       frame (about 2% smaller, decoded by one core)\n"
    "  -q, --quiet          no progress line and no summary\n"
    "\n"
    "How the packed program starts (kept in the launcher copy; --list and --info\n"
    "show them):\n"
    "  --argv0 RULE         what the program sees as argument 0: packed (the\n"
    "                       packed file's path, the default), program (its own\n"
    "                       path in the unpacked tree) or invoked (the name it\n"
    "                       was started by, for multi-call programs)\n"
    "  --arg ARG            a fixed argument placed before the user's arguments\n"
    "                       (repeatable, kept in order)\n"
    "  --env NAME=VALUE     set in the program's environment (repeatable)\n"
    "                       In ARG and VALUE, {APP_DIR} stands for the directory\n"
    "                       the tree was unpacked into.\n"
    "  --cache[=NAME]       unpack once per user and content into\n"
    "                       $XDG_CACHE_HOME/quobix/NAME-KEY (else ~/.cache/...) and\n"
    "                       start from there; NAME defaults to OUTPUT's base name\n"
    "\n"
    "  --list FILE          list the entries of a packed file\n"
    "  --verify FILE        decode the whole payload and check its checksum and\n"
    "                       records; prints \"ok\" and the entry count, or the problem\n"
    "  --info FILE          describe the launcher and the payload of a packed file\n"
    "  --extract FILE DIR   unpack a packed file into DIR (new, or empty) as the\n"
    "                       launcher would, without running it\n"
    "  -h, --help           show this help\n"
    "  -V, --version        show the version and the targets quobix-pack packs for\n"
    "\n"
    "Regular files keep their owner execute bit, symbolic links are stored as\n"
    "links (never followed); empty directories cannot be stored and are left\n"
    "out with a warning, as is OUTPUT itself when it lies inside DIR. Sockets,\n"
    "FIFOs and devices are refused. A launcher that is dynamically linked, and\n"
    "a main program for another machine or neither ELF nor \"#!\", get a warning.\n"
    "\n"
    "After packing, one summary line goes to standard output: entries, bytes in\n"
    "(the uncompressed entry stream), bytes out (the compressed frame), their\n"
    "ratio and the seconds taken. On a terminal, a pack that takes longer than\n"
    "a second shows a progress line on standard error while it runs. The\n"
    "listing shows one entry per line, tab-separated: kind, x if marked\n"
    "executable, size or \"-> target\", name (control characters and\n"
    "backslashes as \\xNN), then a summary line, then the launch options when\n"
    "any are set, one \"launch\" line each.\n"
    "Errors are one line on standard error; the exit status is then 1.\n";

constexpr int FAILURE = 1;

// Returns FAILURE so that callers can write `return fail(...)`.
int fail(const std::string& message) {
  fprintf(stderr, "quobix-pack: %s\n", message.c_str());
  return FAILURE;
}

// stdout is buffered, so a write error (a full disk, a closed pipe) may only appear at this flush;
// it still turns the exit status into 1.
int finish_output() { return fflush(stdout) == 0 ? 0 : fail("cannot write to standard output"); }

// Removes the half-written output when the user interrupts, then dies of the
// same signal so the caller sees what happened.
void on_interrupt(int signal_number) {
  const char* path = packer::temporary_output_path();
  // An empty path means no temporary output exists yet. The handler uses only unlink, signal and
  // raise.
  if (path[0] != '\0') unlink(path);
  // Restoring the default action before raising makes the process end by this signal instead of
  // coming back into this handler.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Installed only just before pack_tree runs, so the inspecting modes end on these signals in the
// default way.
void install_interrupt_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal_number, &action, nullptr);
}

// A whole number from low to high, or nullopt.
std::optional<int> parse_number(const std::string& text, int low, int high) {
  // Allowing at most four digits caps the value at 9999, so the int cannot overflow. Signs, spaces
  // and an empty text are refused, while leading zeros are accepted ("019" is 19).
  if (text.empty() || text.size() > 4) return std::nullopt;
  int value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// A frame size: bytes, or with a K or M suffix; 0, or 64 KiB to the largest
// frame the launcher decodes apart.
std::optional<uint64_t> parse_size(const std::string& text) {
  std::string digits = text;
  uint64_t unit = 1;
  // "64K" gives unit 1024 and digits "64", which makes 65536, the smallest size accepted apart
  // from 0.
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) unit = 1 << 10, digits.pop_back();
  else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) unit = 1 << 20, digits.pop_back();
  // At most nine digits keep the product within 64 bits even with the M unit: 999999999 × 1048576
  // is about 1.05e15.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  uint64_t size = std::stoull(digits) * unit;
  // 0 is kept on its own and means a single frame.
  if (size != 0 && (size < (64 << 10) || size > quobix::MAX_PARALLEL_FRAME_SIZE)) return std::nullopt;
  return size;
}

// ---- The command line ------------------------------------------------------------------

enum class Mode { PACK, LIST, VERIFY, INFO, EXTRACT };

struct Settings {
  Mode mode = Mode::PACK;
  std::string mode_option;     // the option that chose the mode
  std::string file;            // the packed file of --list, --verify, --info, --extract
  // Kept as raw text and validated in pack(), so errors there can quote what the user typed.
  std::optional<std::string> output, main_program, launcher, target, level, threads, frame_size;
  std::vector<std::string> exclude;
  bool fast = false, ultra = false, quiet = false;
  std::optional<std::string> argv0;
  packer::LaunchSettings launch;
  std::vector<std::string> pack_options;  // the packing options given, for the inspecting modes' refusal
  std::vector<std::string> operands;
};

// One command-line option: its names, whether it takes a value, whether it
// may be given more than once, and what it does to the settings. A new
// option is a new row.
struct OptionRow {
  const char* short_name;  // "-o", or nullptr
  const char* long_name;   // "--output"
  bool takes_value;
  bool repeatable;
  bool packing;            // meaningful only when packing
  std::function<void(Settings&, const std::string&)> apply;
  // A row with this flag accepts "--name=value" even though it does not take the next argument as
  // its value.
  bool value_optional = false;  // "--name" alone or "--name=value"
};

std::function<void(Settings&, const std::string&)> choose_mode(Mode mode) {
  // For a mode option, the value is the packed file to read.
  return [mode](Settings& s, const std::string& file) { s.mode = mode, s.file = file; };
}

const std::vector<OptionRow>& option_table() {
  // Built once on first use. The --cache row takes no separate value but has value_optional set,
  // so bare --cache passes an empty value and --cache=NAME passes NAME.
  static const std::vector<OptionRow> table = {
      {"-o", "--output", true, false, true, [](Settings& s, const std::string& v) { s.output = v; }},
      {nullptr, "--main", true, false, true, [](Settings& s, const std::string& v) { s.main_program = v; }},
      {nullptr, "--target", true, false, true, [](Settings& s, const std::string& v) { s.target = v; }},
      {nullptr, "--launcher", true, false, true, [](Settings& s, const std::string& v) { s.launcher = v; }},
      {nullptr, "--exclude", true, true, true, [](Settings& s, const std::string& v) { s.exclude.push_back(v); }},
      {nullptr, "--level", true, false, true, [](Settings& s, const std::string& v) { s.level = v; }},
      {nullptr, "--ultra", false, false, true, [](Settings& s, const std::string&) { s.ultra = true; }},
      {nullptr, "--fast", false, false, true, [](Settings& s, const std::string&) { s.fast = true; }},
      {nullptr, "--threads", true, false, true, [](Settings& s, const std::string& v) { s.threads = v; }},
      {nullptr, "--frame-size", true, false, true, [](Settings& s, const std::string& v) { s.frame_size = v; }},
      {"-q", "--quiet", false, false, true, [](Settings& s, const std::string&) { s.quiet = true; }},
      {nullptr, "--argv0", true, false, true, [](Settings& s, const std::string& v) { s.argv0 = v; }},
      {nullptr, "--arg", true, true, true, [](Settings& s, const std::string& v) { s.launch.arguments.push_back(v); }},
      {nullptr, "--env", true, true, true, [](Settings& s, const std::string& v) { s.launch.environment.push_back(v); }},
      {nullptr, "--cache", false, false, true, [](Settings& s, const std::string& v) { s.launch.cache_name = v; },
       true},
      {nullptr, "--list", true, false, false, choose_mode(Mode::LIST)},
      {nullptr, "--verify", true, false, false, choose_mode(Mode::VERIFY)},
      {nullptr, "--info", true, false, false, choose_mode(Mode::INFO)},
      {nullptr, "--extract", true, false, false, choose_mode(Mode::EXTRACT)},
  };
  return table;
}

const OptionRow* find_option(const std::string& name) {
  for (const OptionRow& row : option_table())
    if (name == row.long_name || (row.short_name && name == row.short_name)) return &row;
  return nullptr;
}

// Fills `settings` from argv; returns an error line, or "" when parsing succeeded.
std::string parse_command_line(int argc, char** argv, Settings& settings) {
  // Rows already seen, for catching repeats and conflicting modes.
  std::vector<const OptionRow*> given;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Plain words, a lone "-", and everything after "--" are operands, and they may come between
    // options.
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      settings.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // "--name value", "--name=value", "-o value", "-ovalue".
    std::string name = arg, value;
    bool has_value = false;
    // "=" splits only long options, and only -o may carry its value glued on. So "-qx" is looked
    // up whole and reported as an unknown option.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq), value = arg.substr(eq + 1), has_value = true;
    } else if (arg.rfind("-o", 0) == 0 && arg.size() > 2) {
      name = "-o", value = arg.substr(2), has_value = true;
    }
    const OptionRow* row = find_option(name);
    if (!row) return "unknown option '" + name + "' (see --help)";
    // value_optional exempts --cache, so "--cache=NAME" is not refused here.
    if (!row->takes_value && !row->value_optional && has_value) return "option '" + name + "' takes no value";
    // The next argument is taken as the value even if it starts with "-": "-o --list" sets the
    // output to "--list".
    if (row->takes_value && !has_value) {
      if (i + 1 >= argc) return "option '" + name + "' needs a value";
      value = argv[++i];
    }
    for (const OptionRow* earlier : given) {
      if (earlier == row && !row->repeatable) return "option '" + name + "' given twice";
      // Two different mode options, such as --list and --verify, conflict with each other; the
      // same one twice is caught one line above as given twice.
      if (earlier != row && !row->packing && !earlier->packing)
        return std::string(earlier->long_name) + " and " + row->long_name + " exclude each other";
    }
    given.push_back(row);
    // Packing option names are recorded so that an inspecting mode can refuse them; a mode option
    // records its own name for that refusal message.
    if (row->packing) settings.pack_options.push_back(row->long_name);
    else settings.mode_option = row->long_name;
    row->apply(settings, value);
  }
  return "";
}

// ---- Reading packed files --------------------------------------------------------------------

// The launch options kept in the launcher copy, one "launch" line each; none
// when the block is untouched.
void print_launch_lines(const std::string& path) {
  // Nothing is printed when no launch options are found in the launcher copy.
  if (auto launch = packer::read_options_of_file(path)) {
    for (const std::string& line : packer::describe_launch_settings(*launch)) printf("%s\n", line.c_str());
  }
}

int list(const std::string& path) {
  try {
    // Each entry is printed as it is decoded, so a payload that breaks part way still shows the
    // entries read before the error.
    auto summary = packer::list_packed_file(path, [&](const packer::ListedEntry& entry) {
      const char flag = (entry.flags & 0x01) ? 'x' : '-';
      if (entry.link()) {
        printf("link\t%c\t-> %s\t%s\n", flag, packer::printable(entry.target).c_str(),
               packer::printable(entry.name).c_str());
      } else {
        printf("file\t%c\t%llu\t%s\n", flag, static_cast<unsigned long long>(entry.size),
               packer::printable(entry.name).c_str());
      }
    });
    // Printed only after the whole listing decoded without error.
    printf("%llu entries: %llu files (%llu bytes), %llu links; %llu bytes compressed; main program %s\n",
           static_cast<unsigned long long>(summary.entries), static_cast<unsigned long long>(summary.files),
           static_cast<unsigned long long>(summary.file_bytes), static_cast<unsigned long long>(summary.links),
           static_cast<unsigned long long>(summary.frame_bytes),
           summary.main_program.empty() ? "(none)" : packer::printable(summary.main_program).c_str());
    print_launch_lines(path);
  } catch (const PackError& error) {
    // Flushing first keeps the buffered listing ahead of the error line when both streams go to
    // the same place.
    fflush(stdout);
    return fail(error.what());
  }
  return finish_output();
}

std::string entry_count_text(const packer::ListSummary& summary) {
  return std::to_string(summary.entries) + " entries (" + std::to_string(summary.files) + " files, " +
         std::to_string(summary.links) + " links)";
}

int verify(const std::string& path) {
  try {
    // A full check with no visitor: nothing is printed until the whole payload, its checksums and
    // its trailing bytes have passed.
    const auto summary = packer::read_packed_file(path, {}, packer::Check::FULL);
    printf("%s: ok, %s\n", path.c_str(), entry_count_text(summary).c_str());
  } catch (const PackError& error) {
    return fail(error.what());
  }
  return finish_output();
}

// The program image in front of the payload: the attached launcher.
std::string launcher_image(const std::string& path, uint64_t size) {
  // Reads image_bytes from the start of the file. An open or read failure leaves an empty string,
  // and a short read shrinks it to what was read.
  std::string image(size, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : pread(fd, image.data(), image.size(), 0);
  if (fd >= 0) close(fd);
  image.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return image;
}

std::string size_text(uint64_t bytes) {
  char text[64];
  // For example, 1572864 bytes becomes "1.5 MiB" and 2048 becomes "2.0 KiB"; anything under 1024
  // is given in bytes.
  if (bytes >= (1u << 20)) snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  else if (bytes >= 1024) snprintf(text, sizeof(text), "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  else snprintf(text, sizeof(text), "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

int info(const std::string& path) {
  try {
    // The full check runs first, so info refuses a file whose payload is broken before describing
    // anything.
    const auto summary = packer::read_packed_file(path, {}, packer::Check::FULL);
    const std::string image = launcher_image(path, summary.image_bytes);
    std::string launcher = "not an ELF executable";
    if (auto elf = packer::read_elf(image)) {
      // A launcher with no interpreter is reported as static; otherwise its interpreter path is
      // shown.
      launcher = packer::machine_name(elf->machine) +
                 (elf->interpreter.empty() ? ", static" : ", dynamic (needs " + packer::printable(elf->interpreter) + ")");
    }
    // The key is left-aligned in 14 columns so that the values line up.
    const auto line = [](const char* key, const std::string& value) { printf("%-14s%s\n", key, value.c_str()); };
    line("launcher:", launcher + ", " + std::to_string(summary.image_bytes) + " bytes");
    line("compressed:", std::to_string(summary.frame_bytes) + " bytes");
    line("uncompressed:", std::to_string(summary.stream_bytes) + " bytes");
    line("window:", summary.window_size ? size_text(summary.window_size) : "unknown");
    line("entries:", entry_count_text(summary));
    line("main program:", packer::printable(summary.main_program));
    print_launch_lines(path);
  } catch (const PackError& error) {
    return fail(error.what());
  }
  return finish_output();
}

int extract(const std::string& path, const std::string& directory) {
  try {
    // The unpacking itself is done by extract_packed_file; this function only reports the result
    // or the error.
    const auto summary = packer::extract_packed_file(path, directory);
    printf("extracted %s into %s: %s\n", path.c_str(), directory.c_str(), entry_count_text(summary).c_str());
  } catch (const PackError& error) {
    return fail(error.what());
  }
  return finish_output();
}

int version() {
  printf("quobix-pack %s\n", QUOBIX_VERSION);
  std::string targets;
  for (const packer::Target& target : packer::known_targets()) {
    const std::string path = packer::target_launcher_path(target);
    // A target whose launcher file is not readable is still listed, marked "(missing)".
    const bool present = access(path.c_str(), R_OK) == 0;
    printf("target %-8s %s%s\n", target.name, path.c_str(), present ? "" : " (missing)");
  }
  return finish_output();
}

// ---- Packing -------------------------------------------------------------------------------------

int pack(const Settings& settings) {
  // Required options are checked before any value is parsed, so the first missing one is what gets
  // reported.
  if (!settings.output) return fail("no output file given (-o OUTPUT; see --help)");
  if (!settings.main_program) return fail("no main program given (--main PROGRAM; see --help)");
  if (settings.operands.size() != 1)
    return fail(settings.operands.empty() ? "no directory to pack given (see --help)" : "more than one directory given");
  if (settings.output->empty()) return fail("the output file name is empty");

  packer::PackOptions options;
  if (settings.fast && settings.level) return fail("--fast and --level exclude each other");
  if (settings.fast) options.level = 3;
  if (settings.level) {
    // Levels up to 22 are parsed here, so that a level above MAX_NORMAL_LEVEL without --ultra gets
    // its own message instead of a range error.
    auto level = parse_number(*settings.level, 1, 22);
    if (!level) return fail("--level must be a whole number from 1 to 22, not '" + *settings.level + "'");
    if (*level > packer::MAX_NORMAL_LEVEL && !settings.ultra)
      return fail("--level " + *settings.level + " needs --ultra: it raises the launcher's memory on the target to 128 MB");
    options.level = *level;
  }
  if (settings.frame_size) {
    auto size = parse_size(*settings.frame_size);
    if (!size) return fail("--frame-size must be 0 or a size from 64K to 64M (K, M suffixes), not '" + *settings.frame_size + "'");
    options.frame_size = *size;
  }
  if (settings.threads) {
    auto threads = parse_number(*settings.threads, 1, 256);
    if (!threads) return fail("--threads must be a whole number from 1 to 256, not '" + *settings.threads + "'");
    options.threads = *threads;
  }
  try {
    // No --launcher: the target's own launcher, this machine's by default.
    if (settings.target || !settings.launcher)
      options.target = settings.target ? &packer::find_target(*settings.target) : &packer::native_target();
    options.launcher = settings.launcher ? *settings.launcher : packer::target_launcher_path(*options.target);
    // Only the launcher that comes with a target is checked for here; a launcher given with
    // --launcher is left for pack_tree to open.
    if (!settings.launcher && access(options.launcher.c_str(), F_OK) != 0)
      return fail(std::string("no launcher for ") + options.target->name + ": " + options.launcher +
                  " is missing (quobix-pack was built without that target's toolchain; see --version)");
  } catch (const PackError& error) {
    return fail(error.what());
  }
  options.launch = settings.launch;
  if (settings.argv0) {
    auto rule = packer::parse_argv0_rule(*settings.argv0);
    if (!rule) return fail("--argv0 must be packed, program or invoked, not '" + *settings.argv0 + "'");
    options.launch.argv0 = *rule;
  }
  options.tree = settings.operands[0];
  options.main = *settings.main_program;
  options.output = *settings.output;
  options.exclude = settings.exclude;

  // The progress line is used only when --quiet is not set and standard error is a terminal.
  packer::ProgressLine progress(!settings.quiet && isatty(STDERR_FILENO) == 1);
  options.warn = [&](const std::string& text) {
    // The progress line is cleared first so that a warning does not run into it on the same
    // terminal line.
    progress.clear();
    fprintf(stderr, "quobix-pack: warning: %s\n", text.c_str());
  };
  options.progress = [&](const packer::PackProgress& p) { progress.show(p); };

  // Installed right before pack_tree, so an interrupt while packing removes the half-written
  // output.
  install_interrupt_handlers();
  packer::PackResult result;
  try {
    result = packer::pack_tree(options);
  } catch (const PackError& error) {
    progress.clear();
    return fail(error.what());
  } catch (const std::bad_alloc&) {
    progress.clear();
    return fail("out of memory");
  }
  progress.clear();
  // With --quiet no summary is printed, and since nothing went to standard output there is nothing
  // to flush.
  if (settings.quiet) return 0;
  printf("packed %s: %llu entries, %llu bytes in, %llu bytes out, ratio %.2f, %.2f s\n",
         options.output.c_str(), static_cast<unsigned long long>(result.entries),
         static_cast<unsigned long long>(result.bytes_in), static_cast<unsigned long long>(result.bytes_out),
         result.bytes_out ? static_cast<double>(result.bytes_in) / static_cast<double>(result.bytes_out) : 0.0,
         result.seconds);
  return finish_output();
}

}  // namespace

int main(int argc, char** argv) {
  // Help and version are looked for before parsing, stopping at "--", so they work even beside
  // options that would otherwise be refused.
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      fputs(USAGE, stdout);
      return finish_output();
    }
    if (strcmp(argv[i], "-V") == 0 || strcmp(argv[i], "--version") == 0) return version();
  }
  Settings settings;
  if (std::string error = parse_command_line(argc, argv, settings); !error.empty()) return fail(error);
  if (settings.mode == Mode::PACK) return pack(settings);

  // --extract takes the packed file as its option value and the target directory as its one
  // operand; the other modes take no operand.
  const size_t operands = settings.mode == Mode::EXTRACT ? 1 : 0;
  if (!settings.pack_options.empty() || settings.operands.size() != operands)
    return fail(settings.mode_option + (settings.mode == Mode::EXTRACT ? " takes a file and a directory"
                                                                        : " takes one file") +
                " and no other option");
  switch (settings.mode) {
    case Mode::LIST: return list(settings.file);
    case Mode::VERIFY: return verify(settings.file);
    case Mode::INFO: return info(settings.file);
    case Mode::EXTRACT: return extract(settings.file, settings.operands[0]);
    case Mode::PACK: break;
  }
  // Reached only if the switch falls through, which the PACK return above leaves as the sole way.
  return FAILURE;
}
