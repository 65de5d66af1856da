// File system: directories made on demand with a memo of known ones, tree
// removal that never follows symbolic links, small file utilities and CRC-32.
//
// These routines report failure only through their result and print nothing.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

namespace quobix {

// The memo of directories known to exist holds at most this many paths.
constexpr int MAX_KNOWN_DIRECTORIES = 1024;

// ---- Directory creation ---------------------------------------------------

// true: in the memo, already there (any kind of file) or created with mode 0700;
// false: mkdir failed. Records what it finds or creates while the memo has room.
bool ensure_directory(const char* path);
// Makes the directory holding `path` exist, missing ancestors first, top down;
// gives up silently. Aborts when strlen(path) >= 4096. Iterative: no recursion
// depth, however many levels are missing.
void ensure_parent_directories(const char* path);

// ---- Tree removal ---------------------------------------------------------

// Removes `path` and everything below it, depth first, links as links.
// 0 read to its end (even if the final rmdir failed), -1 cannot open or lstat,
// else the first nonzero result of removing an entry; stops at that failure.
int remove_directory_tree(const char* path);

// ---- File utilities (none prints or ends the process) -----------------------

// true when all `count` bytes were read (count 0: true).
bool read_exactly(FILE* stream, void* destination, size_t count);
// true when all `count` bytes were written (count 0: true).
bool write_exactly(FILE* stream, const void* source, size_t count);
// fopen "wb", or null.
FILE* open_for_writing(const char* path);
// fopen "rb", or null.
FILE* open_for_reading(const char* path);
// fclose; true when it returned 0.
bool close_stream(FILE* stream);
// Size in bytes, stream left at its start; -1 when a seek fails.
int64_t stream_size(FILE* stream);
// st_mode through stat (follows links), or -1.
int get_path_mode(const char* path);
// true when the path exists and its owner-execute bit is set.
bool is_owner_executable(const char* path);
// Copies source onto destination (created with `mode`, or truncated) with sendfile; false on failure.
bool copy_file_contents(const char* source, const char* destination, mode_t mode);
// unlink; true on success.
bool unlink_path(const char* path);
// rename; true on success.
bool rename_path(const char* old_path, const char* new_path);
// The current errno.
int last_errno();

// ---- Checksums (CRC-32, zlib's crc32 with start value 0) --------------------

// CRC-32 of `length` bytes; 0 for a null pointer or a length of 0.
uint32_t checksum_of_memory(const void* data, uint32_t length);
// CRC-32 of the whole file, of any size (fed in chunks below 4 GiB each);
// 0 means failure (cannot open, seek or map, or empty); a real CRC of 0 gives 1.
uint32_t checksum_of_file(const char* path);

}  // namespace quobix
