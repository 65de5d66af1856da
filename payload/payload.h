// Payload decoding: the attached payload behind the launcher's program image,
// and the stream reader that hands out its decompressed entry stream.
//
// File layout (S = file size, V = trailer value, integers little-endian):
//   [0, S-8-V)        program image, never parsed
//   [S-8-V, +3)       PAYLOAD_MAGIC "QZV"
//   [S-5-V, +V-3)     one zstd frame holding the entry stream
//   [S-8, S)          trailer: V as unsigned 64-bit
// Entry stream: records, then the end record (a single NUL):
//   name NUL (1..1023 bytes), flags (1 byte), then for a regular file an
//   8-byte size and that many data bytes, for a link its target NUL.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace quobix {

constexpr unsigned char PAYLOAD_MAGIC[3] = {0x51, 0x5A, 0x56};  // "QZV"
constexpr size_t PAYLOAD_MAGIC_SIZE = sizeof(PAYLOAD_MAGIC);
constexpr size_t PAYLOAD_TRAILER_SIZE = 8;

constexpr uint8_t ENTRY_EXECUTABLE = 0x01;  // regular file gets execute permission
constexpr uint8_t ENTRY_SYMLINK = 0x02;     // a link target follows instead of size and data

// A name or link target: at most 1023 bytes and the NUL.
constexpr size_t ENTRY_NAME_SIZE = 1024;
// The decoder's output window; equals ZSTD_DStreamOutSize().
constexpr size_t DECODE_WINDOW_SIZE = 131072;
// The largest frame window the default decoder accepts is 2^27 + 1 bytes; packers use 2^27.
constexpr int MAX_WINDOW_LOG = 27;

// ---- Container --------------------------------------------------------------

// Little-endian unsigned 64-bit at `bytes` (read with memcpy, any alignment).
uint64_t read_le64(const unsigned char* bytes);
// The trailer value V of a file image of `size` bytes; 0 when size < 8.
uint64_t read_payload_trailer(const unsigned char* file, uint64_t size);
// true when 3 <= V <= size - 8 and the magic stands at file + size - 8 - V.
// Reads nothing outside [file, file + size).
bool payload_header_is_valid(const unsigned char* file, uint64_t size, uint64_t payload_length);

// ---- Stream reader ------------------------------------------------------------
// One reader per process; every failure ends the process through fatal_error
// ("couldn't allocate memory" / "couldn't decode attached data"), a string that
// does not fit its buffer aborts. A request never returns short.

// Allocates the decode window and the decompression context and points the
// decoder at the frame behind the magic: payload_start + 3, payload_length - 3 bytes.
void open_payload_reader(const unsigned char* payload_start, uint64_t payload_length);
// Delivers exactly the next n (>= 1) bytes of the entry stream to destination.
void read_payload_bytes(void* destination, size_t n);
// The next bytes in place, as many as are decoded and pending, at most `most`
// (>= 1), valid until the next request; *taken says how many (>= 1). Decodes
// first, as a request would, when nothing is pending.
const unsigned char* take_pending_payload_bytes(size_t most, size_t* taken);
// Reads bytes up to and including a NUL into buffer; aborts when no NUL within capacity bytes.
void read_payload_string(char* buffer, size_t capacity);
// Frees the context and the window; undelivered bytes are dropped unchecked.
void close_payload_reader();
// Consumed input is dropped from the process in steps of at least this many bytes.
constexpr size_t INPUT_RELEASE_STEP = 1 << 20;
// For input in a read-only private file mapping only: from now on, whole pages
// the decoder has consumed are dropped (MADV_DONTNEED), so the payload does not
// stay resident as it is read.
void release_consumed_input();

// ---- Decoding ahead (the reader's helper threads) ------------------------------------
// Used by the reader only. Helpers block every signal and have all ended once
// stop_decoding_ahead returns, before anything forks.

// A single frame declaring less content than this is decoded by the reader
// itself: a helper thread would cost more than it saves.
constexpr uint64_t DECODE_AHEAD_THRESHOLD = 1 << 20;
// Frames of at most this content are decoded apart, one per helper at once.
constexpr uint64_t MAX_PARALLEL_FRAME_SIZE = 64 << 20;
// How many helpers decode ahead: 0 (the default) one per online processor
// where it pays (none on one processor or for a small single frame); -1
// none: the reader decodes everything itself; N > 0: N, whatever the payload.
extern int decode_ahead_helpers;
// Starts helpers on the payload's frames when it pays (several qualifying
// frames, or one big frame, which then uses `decoder`); false: nothing started.
bool start_decoding_ahead(const unsigned char* input, size_t size, ZSTD_DCtx* decoder, bool release_input);
enum class AheadPiece {
  READY,                // *data, *size: the next decoded bytes (possibly none)
  FAILS_AFTER,          // the same, then decoding failed at that point
  REST_IS_THE_READERS,  // no more pieces: the reader decodes from *rest_offset on
};
// The next piece in stream order, waiting for it; the one before is given
// back. Its bytes stay valid until the next call or stop_decoding_ahead.
AheadPiece next_decoded_piece(const unsigned char** data, size_t* size, size_t* rest_offset);
// Stops and joins every helper and frees their pieces; safe when none runs.
void stop_decoding_ahead();

// ---- Launch options block --------------------------------------------------------
// How the main program is started travels in the launcher's own image, not in
// the payload: a fixed-size block in an ELF section of its own, which the
// packer fills in after linking (so the launcher must never let the compiler
// fold its initial contents). A block with no strings is the untouched one:
// every option at its default, the launcher behaves as without options.
//
// Block layout (OPTIONS_BLOCK_SIZE bytes, integers little-endian):
//   [0, 8)     OPTIONS_MAGIC "QBXOPTS" NUL
//   [8, 12)    version, OPTIONS_VERSION
//   [12, 16)   block size, OPTIONS_BLOCK_SIZE
//   [16]       argument 0 rule (Argv0Rule)
//   [17]       flags: OPTION_CACHE
//   [18, 20)   number of fixed arguments
//   [20, 22)   number of environment entries ("NAME=VALUE")
//   [22, 24)   bytes used of the string area (0: no strings at all)
//   [24, 40)   cache key: the first 128 bits of the payload's SHA-256
//   [40, 64)   zero
//   [64, ...)  string area, each string NUL-terminated: the main program's
//              name in the tree, the cache name, the arguments, the entries

constexpr char OPTIONS_SECTION_NAME[] = ".quobix_options";
constexpr size_t OPTIONS_BLOCK_SIZE = 4096;
constexpr unsigned char OPTIONS_MAGIC[8] = {'Q', 'B', 'X', 'O', 'P', 'T', 'S', 0};
constexpr uint32_t OPTIONS_VERSION = 1;
constexpr size_t OPTIONS_HEADER_SIZE = 64;
constexpr size_t OPTIONS_STRING_AREA_SIZE = OPTIONS_BLOCK_SIZE - OPTIONS_HEADER_SIZE;
constexpr size_t OPTIONS_KEY_SIZE = 16;
constexpr size_t OPTIONS_KEY_OFFSET = 24;
constexpr uint8_t OPTION_CACHE = 0x01;
// A cache name: 1 to 64 of letters, digits, ".", "_" and "-".
constexpr size_t CACHE_NAME_MAX = 64;

enum Argv0Rule : uint8_t {
  ARGV0_PACKED = 0,   // the packed file's own path
  ARGV0_PROGRAM = 1,  // the main program's path in the unpacked tree
  ARGV0_INVOKED = 2,  // the launcher's own argument 0 unchanged
};

// A block as read; the strings point into the block.
struct LaunchOptions {
  uint8_t argv0_rule;
  bool cache;
  unsigned char cache_key[OPTIONS_KEY_SIZE];
  const char* main_name;       // "" in an untouched block
  const char* cache_name;      // "" unless cache
  uint16_t argument_count;
  const char* arguments;       // argument_count strings, one after another
  uint16_t environment_count;
  const char* environment;     // environment_count "NAME=VALUE" strings
};

// Little-endian unsigned 32- and 16-bit at `bytes` (memcpy, any alignment).
uint32_t read_le32(const unsigned char* bytes);
uint16_t read_le16(const unsigned char* bytes);
// Fills `options` from a block of `size` bytes; false when the magic, version
// or size is wrong, a count or the rule is out of range, the string area does
// not hold exactly the counted strings, or a cache block lacks its names.
bool read_launch_options(const unsigned char* block, size_t size, LaunchOptions* options);
// The string after `text` in the string area.
const char* next_option_string(const char* text);
// true for a valid cache name (CACHE_NAME_MAX, characters above).
bool is_valid_cache_name(const char* name);

}  // namespace quobix
