// quobix-pack: packs a directory tree behind the launcher into one
// executable file, or lists what a packed file holds.
//
// Standard output: the listing, and after a pack one summary line.
// Standard error: warnings, errors (one line each, "quobix-pack: ..."), and
// on a terminal a progress line that is cleared again. Exit status 0 on
// success, 1 on any refusal or failure.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/pack.h"

#ifndef QUOBIX_VERSION
#error "QUOBIX_VERSION must be defined by the build"
#endif

namespace {

using quobix::packer::PackError;

constexpr const char USAGE[] =
    "Usage: quobix-pack -o OUTPUT --main PROGRAM [--level N] [--launcher FILE]\n"
    "                   [--argv0 RULE] [--arg ARG]... [--env NAME=VALUE]... [--cache[=NAME]] DIR\n"
    "       quobix-pack --list FILE\n"
    "\n"
    "Packs the directory tree DIR behind the launcher into the executable file\n"
    "OUTPUT. Started, OUTPUT unpacks the tree into a fresh temporary directory,\n"
    "runs PROGRAM from it with the user's arguments and removes it again.\n"
    "\n"
    "  -o, --output OUTPUT  the file to write (mode 0755); replaced only on success\n"
    "  --main PROGRAM       the main program: a regular file in DIR, given\n"
    "                       relative to DIR; it is packed first and made executable\n"
    "  --level N            zstd compression level, 1 to 22 (default 19)\n"
    "  --launcher FILE      the launcher to attach to (default: quobix-launcher\n"
    "                       beside quobix-pack)\n"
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
    "  --list FILE          list the entries of a packed file\n"
    "  -h, --help           show this help\n"
    "  -V, --version        show the version\n"
    "\n"
    "Regular files keep their owner execute bit, symbolic links are stored as\n"
    "links (never followed); empty directories cannot be stored and are left\n"
    "out with a warning. Sockets, FIFOs and devices are refused.\n"
    "\n"
    "After packing, one summary line goes to standard output: entries, bytes in\n"
    "(the uncompressed entry stream), bytes out (the compressed frame), their\n"
    "ratio and the seconds taken. The listing shows one entry per line, tab-\n"
    "separated: kind, x if marked executable, size or \"-> target\", name\n"
    "(control characters and backslashes as \\xNN), then a summary line, then\n"
    "the launch options when any are set, one \"launch\" line each.\n"
    "Errors are one line on standard error; the exit status is then 1.\n";

constexpr int FAILURE = 1;

int fail(const std::string& message) {
  fprintf(stderr, "quobix-pack: %s\n", message.c_str());
  return FAILURE;
}

// Removes the half-written output when the user interrupts, then dies of the
// same signal so the caller sees what happened.
void on_interrupt(int signal_number) {
  const char* path = quobix::packer::temporary_output_path();
  if (path[0] != '\0') unlink(path);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void install_interrupt_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal_number, &action, nullptr);
}

std::string default_launcher() {
  std::vector<char> path(4096);
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return "quobix-launcher";
  std::string self(path.data(), static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "quobix-launcher";
}

std::optional<int> parse_level(const std::string& text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  if (value < 1 || value > 22) return std::nullopt;
  return value;
}

int list(const std::string& path) {
  std::string main_name;
  try {
    auto summary = quobix::packer::list_packed_file(path, [&](const quobix::packer::ListedEntry& entry) {
      if (main_name.empty()) main_name = entry.name;
      const char flag = (entry.flags & 0x01) ? 'x' : '-';
      if (entry.link()) {
        printf("link\t%c\t-> %s\t%s\n", flag, quobix::packer::printable(entry.target).c_str(), quobix::packer::printable(entry.name).c_str());
      } else {
        printf("file\t%c\t%llu\t%s\n", flag, static_cast<unsigned long long>(entry.size),
               quobix::packer::printable(entry.name).c_str());
      }
    });
    printf("%llu entries: %llu files (%llu bytes), %llu links; %llu bytes compressed; main program %s\n",
           static_cast<unsigned long long>(summary.entries), static_cast<unsigned long long>(summary.files),
           static_cast<unsigned long long>(summary.file_bytes), static_cast<unsigned long long>(summary.links),
           static_cast<unsigned long long>(summary.frame_bytes),
           main_name.empty() ? "(none)" : quobix::packer::printable(main_name).c_str());
    if (auto launch = quobix::packer::read_options_of_file(path)) {
      for (const std::string& line : quobix::packer::describe_launch_settings(*launch)) printf("%s\n", line.c_str());
    }
  } catch (const PackError& error) {
    fflush(stdout);
    return fail(error.what());
  }
  return fflush(stdout) == 0 ? 0 : fail("cannot write the listing");
}

// A progress line on a terminal, redrawn at most five times a second and
// only once packing has taken long enough to be worth watching.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled), start_(Clock::now()), last_(start_) {}
  void show(const quobix::packer::PackProgress& progress) {
    if (!enabled_) return;
    auto now = Clock::now();
    if (now - start_ < std::chrono::milliseconds(500) || now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    unsigned percent = progress.bytes_total ? static_cast<unsigned>(progress.bytes_in * 100 / progress.bytes_total) : 0;
    fprintf(stderr, "\rpacking: %llu/%llu entries, %u%%, %.1f MiB in, %.1f MiB out\033[K",
            static_cast<unsigned long long>(progress.entries_done),
            static_cast<unsigned long long>(progress.entries_total), percent,
            static_cast<double>(progress.bytes_in) / 1048576.0, static_cast<double>(progress.bytes_out) / 1048576.0);
    shown_ = true;
  }
  void clear() {
    if (shown_) fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_, shown_ = false;
  Clock::time_point start_, last_;
};

}  // namespace

int main(int argc, char** argv) {
  quobix::packer::PackOptions options;
  std::optional<std::string> output, main_program, launcher, list_file, level_text;
  std::vector<std::string> operands;
  std::optional<std::string> argv0_text, cache_text;
  bool options_done = false;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "-V" || arg == "--version") {
      printf("quobix-pack %s\n", QUOBIX_VERSION);
      return 0;
    }
    // Options with a value: "--name value", "--name=value", "-o value", "-ovalue".
    std::string name = arg, value;
    bool has_value = false;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq), value = arg.substr(eq + 1), has_value = true;
    } else if (arg.rfind("-o", 0) == 0 && arg.size() > 2) {
      name = "-o", value = arg.substr(2), has_value = true;
    }
    if (name == "--cache") {  // the one option whose value is optional
      if (cache_text) return fail("option '--cache' given twice");
      cache_text = value;
      continue;
    }
    std::optional<std::string>* target = nullptr;
    std::vector<std::string>* repeated = nullptr;
    if (name == "--arg") repeated = &options.launch.arguments;
    else if (name == "--env") repeated = &options.launch.environment;
    else if (name == "--argv0") target = &argv0_text;
    else if (name == "-o" || name == "--output") target = &output;
    else if (name == "--main") target = &main_program;
    else if (name == "--launcher") target = &launcher;
    else if (name == "--list") target = &list_file;
    else if (name == "--level") target = &level_text;
    else return fail("unknown option '" + name + "' (see --help)");
    if (!has_value) {
      if (i + 1 >= argc) return fail("option '" + name + "' needs a value");
      value = argv[++i];
    }
    if (repeated) {
      repeated->push_back(value);
      continue;
    }
    if (target->has_value()) return fail("option '" + name + "' given twice");
    *target = value;
  }
  if (level_text) {
    auto level = parse_level(*level_text);
    if (!level) return fail("--level must be a whole number from 1 to 22, not '" + *level_text + "'");
    options.level = *level;
  }

  if (argv0_text) {
    auto rule = quobix::packer::parse_argv0_rule(*argv0_text);
    if (!rule) return fail("--argv0 must be packed, program or invoked, not '" + *argv0_text + "'");
    options.launch.argv0 = *rule;
  }
  if (cache_text) options.launch.cache_name = *cache_text;

  if (list_file) {
    if (output || main_program || launcher || level_text || !operands.empty() || options.launch.any())
      return fail("--list takes one file and no other option");
    return list(*list_file);
  }
  if (!output) return fail("no output file given (-o OUTPUT; see --help)");
  if (!main_program) return fail("no main program given (--main PROGRAM; see --help)");
  if (operands.size() != 1)
    return fail(operands.empty() ? "no directory to pack given (see --help)" : "more than one directory given");
  if (output->empty()) return fail("the output file name is empty");

  options.tree = operands[0];
  options.main = *main_program;
  options.output = *output;
  options.launcher = launcher ? *launcher : default_launcher();
  ProgressLine progress(isatty(STDERR_FILENO) == 1);
  options.warn = [&](const std::string& text) {
    progress.clear();
    fprintf(stderr, "quobix-pack: warning: %s\n", text.c_str());
  };
  options.progress = [&](const quobix::packer::PackProgress& p) { progress.show(p); };

  install_interrupt_handlers();
  quobix::packer::PackResult result;
  try {
    result = quobix::packer::pack_tree(options);
  } catch (const PackError& error) {
    progress.clear();
    return fail(error.what());
  } catch (const std::bad_alloc&) {
    progress.clear();
    return fail("out of memory");
  }
  progress.clear();
  printf("packed %s: %llu entries, %llu bytes in, %llu bytes out, ratio %.2f, %.2f s\n",
         options.output.c_str(), static_cast<unsigned long long>(result.entries),
         static_cast<unsigned long long>(result.bytes_in), static_cast<unsigned long long>(result.bytes_out),
         result.bytes_out ? static_cast<double>(result.bytes_in) / static_cast<double>(result.bytes_out) : 0.0,
         result.seconds);
  return fflush(stdout) == 0 ? 0 : FAILURE;
}
