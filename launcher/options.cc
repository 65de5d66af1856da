// Launch options: the block this launcher copy carries, read once, and what
// the main program is given from it (argument 0, fixed arguments, environment).
#include <stdlib.h>
#include <string.h>

#include "launcher/launcher.h"

namespace quobix {
namespace {

// The packer fills this block in inside the file, after linking: the initial
// contents below are the untouched block, which the compiler must never fold
// into the code. It lives in a section of its own (found by name in the file)
// and is only ever read through a pointer the compiler cannot see through.
__attribute__((section(".quobix_options"), used, aligned(16)))
const unsigned char own_options_block[OPTIONS_BLOCK_SIZE] = {
    'Q', 'B', 'X', 'O', 'P', 'T', 'S', 0,  // OPTIONS_MAGIC
    OPTIONS_VERSION & 0xff, 0, 0, 0,
    OPTIONS_BLOCK_SIZE & 0xff, (OPTIONS_BLOCK_SIZE >> 8) & 0xff, 0, 0,
};
static_assert(OPTIONS_VERSION < 256 && OPTIONS_BLOCK_SIZE < 65536, "initialiser above");

LaunchOptions options;
bool options_loaded = false;

// text with every "{APP_DIR}" replaced by app_dir, on the heap.
char* substitute_app_dir(const char* text, const char* app_dir) {
  static const char VARIABLE[] = "{APP_DIR}";
  const size_t variable_length = sizeof(VARIABLE) - 1;
  size_t occurrences = 0;
  for (const char* at = strstr(text, VARIABLE); at; at = strstr(at + variable_length, VARIABLE)) ++occurrences;
  size_t length = strlen(text) + occurrences * strlen(app_dir);
  char* result = static_cast<char*>(malloc(length + 1));
  if (result == nullptr) fatal_error(message::ALLOCATE);
  result[0] = '\0';
  char* out = result;
  for (const char* at = text;;) {
    const char* found = strstr(at, VARIABLE);
    size_t literal = found ? static_cast<size_t>(found - at) : strlen(at);
    memcpy(out, at, literal);
    out += literal;
    if (!found) break;
    size_t app_dir_length = strlen(app_dir);
    memcpy(out, app_dir, app_dir_length);
    out += app_dir_length;
    at = found + variable_length;
  }
  *out = '\0';
  return result;
}

}  // namespace

char** child_arguments = nullptr;

const LaunchOptions& launch_options() {
  if (options_loaded) return options;
  const unsigned char* block = own_options_block;
  asm volatile("" : "+r"(block));  // the contents are the file's, not the initialiser's
  if (!read_launch_options(block, OPTIONS_BLOCK_SIZE, &options)) fatal_error(message::LAUNCH_OPTIONS);
  options_loaded = true;
  return options;
}

void publish_environment(const char* original_argv0) {
  set_environment_variable("QUOBIX_ONEFILE_DIRECTORY",
                           get_path_directory(get_own_executable_path_copy(false)));
  set_environment_variable("QUOBIX_ORIGINAL_ARGV0", original_argv0 ? original_argv0 : "");
}

char** build_child_arguments(char** argv, const char* app_dir, const char* program_path) {
  const LaunchOptions& launch = launch_options();
  const char* entry = launch.environment;
  for (uint16_t i = 0; i < launch.environment_count; ++i, entry = next_option_string(entry)) {
    char* assignment = substitute_app_dir(entry, app_dir);
    char* equals = strchr(assignment, '=');  // the packer checked there is one, after the name
    *equals = '\0';
    set_environment_variable(assignment, equals + 1);
    free(assignment);
  }

  size_t user_count = 0;
  if (argv[0] != nullptr) {
    while (argv[1 + user_count] != nullptr) ++user_count;
  }
  size_t count = 1 + launch.argument_count + user_count;
  char** arguments = static_cast<char**>(malloc((count + 1) * sizeof(char*)));
  if (arguments == nullptr) fatal_error(message::ALLOCATE);
  switch (launch.argv0_rule) {
    case ARGV0_PROGRAM: arguments[0] = const_cast<char*>(program_path); break;
    case ARGV0_INVOKED: arguments[0] = argv[0] ? argv[0] : get_own_executable_path(); break;
    default: arguments[0] = get_own_executable_path(); break;
  }
  const char* fixed = launch.arguments;
  for (uint16_t i = 0; i < launch.argument_count; ++i, fixed = next_option_string(fixed)) {
    arguments[1 + i] = substitute_app_dir(fixed, app_dir);
  }
  for (size_t i = 0; i < user_count; ++i) arguments[1 + launch.argument_count + i] = argv[1 + i];
  arguments[count] = nullptr;
  child_arguments = arguments;
  return arguments;
}

}  // namespace quobix
