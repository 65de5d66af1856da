// The launcher's run sequence: unpack the attached payload into a fresh
// target directory, run its main program with the user's arguments, wait,
// clean up, and exit with the program's status. The order of the steps
// decides which message wins when several things are wrong; keep it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/launcher.h"

namespace quobix {
namespace {

// The launcher's own executable file, mapped read-only to reach the payload.
struct MappedFile {
  bool failed;
  int32_t error_code;       // errno of the failing call, taken before anything else runs
  const char* failed_call;  // "open", "lseek" or "mmap"
  const unsigned char* address;
  int32_t descriptor;       // open as long as the mapping exists
  int64_t size;             // -1 when open failed
};

MappedFile own_file;
uint64_t payload_length;
char mapping_message[1024];

// Records the failing call with errno as that call left it, taken before the
// close, which may change it.
void record_mapping_failure(const char* call) {
  own_file.error_code = errno;
  if (own_file.descriptor >= 0) close(own_file.descriptor);
  own_file.failed = true;
  own_file.failed_call = call;
}

// Leaves own_file describing the mapping, or the call that failed.
void map_own_file() {
  own_file.size = -1;
  own_file.descriptor = open(get_own_executable_path(), O_RDONLY);
  if (own_file.descriptor < 0) return record_mapping_failure("open");
  off_t end = lseek(own_file.descriptor, 0, SEEK_END);
  if (end < 0 || lseek(own_file.descriptor, 0, SEEK_SET) < 0) return record_mapping_failure("lseek");
  own_file.size = end;
  void* address = mmap(nullptr, static_cast<size_t>(end), PROT_READ, MAP_PRIVATE,
                       own_file.descriptor, 0);
  if (address == MAP_FAILED) return record_mapping_failure("mmap");
  own_file.address = static_cast<const unsigned char*>(address);
}

[[noreturn]] void report_mapping_failure() {
  copy_string_bounded(mapping_message, message::NO_DATA, sizeof(mapping_message));
  append_string_bounded(mapping_message, own_file.failed_call, sizeof(mapping_message));
  fatal_errno_error(mapping_message, own_file.error_code);
}

[[noreturn]] void report_expansion_failure() {
  fprintf(stderr, message::EXPAND_FORMAT, TARGET_DIRECTORY_TEMPLATE);
  abort();
}

// A signal recorded meanwhile is acted on before each name is read.
void unpack_entries() {
  extraction_started = 1;
  for (;;) {
    act_on_signals_before_child();
    read_payload_string(entry_name, ENTRY_NAME_SIZE);
    if (entry_name[0] == '\0') return;  // the end record
    extract_entry();
  }
}

void release_payload() {
  munmap(const_cast<unsigned char*>(own_file.address), static_cast<size_t>(own_file.size));
  close(own_file.descriptor);
  close_payload_reader();
}

// Forks the main program with the argument vector the launch options built.
// Returns the child's pid in the launcher.
pid_t start_child(char** argv) {
  pid_t pid = fork();
  // The fatal report removes the unpacked tree first.
  if (pid < 0) fatal_errno_error(message::FORK, errno);
  if (pid == 0) {
    // The tree and every other clean-up belong to the launcher, not to a
    // child whose exec failed.
    set_fatal_cleanup(nullptr);
    restore_inherited_signal_state();
    execv(main_program_path, argv);
    fatal_exec_error(errno, target_directory, "TMPDIR");
  }
  child_pid = pid;
  return pid;
}

}  // namespace
}  // namespace quobix

int main(int, char** argv) {
  using namespace quobix;

  // 1. Publish our pid first: the target directory's {PID} is taken from it.
  set_environment_variable_number("QUOBIX_ONEFILE_PARENT", getpid());
  // 2. Name this run's target directory; a failure is reported only once our
  //    own file is mapped, so a mapping failure wins.
  bool expanded = expand_path_template(target_directory, TARGET_DIRECTORY_TEMPLATE, PATH_BUFFER_SIZE);
  // Launch options: a cached tree starts at once (no return); a first start
  // unpacks into a fresh sibling of its cache entry instead.
  if (cache_mode_requested()) run_from_cache_or_fall_back(argv);
  // 3-5. Map our own executable file read-only.
  get_own_executable_path();
  map_own_file();
  if (own_file.failed) report_mapping_failure();
  // 6. The trailer at the very end locates the payload.
  payload_length = read_payload_trailer(own_file.address, static_cast<uint64_t>(own_file.size));
  // 7. Without a target directory there is nothing to do.
  if (!expanded) report_expansion_failure();
  // 8. From here on signals are recorded and acted on by the run, and every
  //    fatal end removes what this run unpacked.
  install_signal_handlers();
  set_fatal_cleanup(remove_target_directory);
  // 9. Check the payload's range and magic.
  if (!payload_header_is_valid(own_file.address, static_cast<uint64_t>(own_file.size), payload_length)) {
    fatal_error(message::NO_HEADER);
  }
  // 10. Decode the frame in place from the mapping.
  open_payload_reader(own_file.address + own_file.size - PAYLOAD_TRAILER_SIZE - payload_length,
                      payload_length);
  release_consumed_input();  // the mapping is read-only and private
  // 11-12. Unpack every entry up to the end record.
  unpack_entries();
  // 13-15. Nothing of the payload is used after this point.
  release_payload();
  // 16-17. Tell the main program where it came from.
  publish_environment(argv[0]);
  // 18-19. Start the main program.
  block_signals_for_launch();
  act_on_signals_before_child();
  if (cache_first_start()) install_into_cache_and_exec(argv);
  char** child_argv = build_child_arguments(argv, target_directory, main_program_path);
  pid_t pid = start_child(child_argv);
  // 20. Wait for it, passing on the signals meant for it.
  int wait_status = wait_for_child(pid);
  // 21. Leave nothing behind, then end the way the program ended.
  remove_target_directory();
  end_as(wait_status);
}
