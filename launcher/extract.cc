#include "launcher/launcher.h"

namespace quobix {
char target_directory[PATH_BUFFER_SIZE];
char target_path[PATH_BUFFER_SIZE];
char entry_name[ENTRY_NAME_SIZE];
char main_program_path[MAIN_PROGRAM_PATH_SIZE];
}  // namespace quobix
