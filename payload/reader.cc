// The payload stream reader: decodes the attached zstd frames on demand, in
// place from the read-only mapping, through one fixed window, and serves
// requests from that window by plain copies. Where it pays, helper threads
// decode ahead and the window is their latest piece instead.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include "payload/payload.h"
#include "report/report.h"

namespace quobix {
namespace {

// One reader per process, used only between open and close.
ZSTD_DCtx* decoder;
unsigned char* decode_window;
// src points into the caller's memory (the mapping); only the decoder moves pos.
ZSTD_inBuffer compressed_input;
// Around a decode call size/pos describe free space; between calls, size is the
// number of decoded bytes in the window and pos how many were handed out.
ZSTD_outBuffer window;

// Helpers are started at the first decode, once the caller has said whether
// the input may be released. While they run, the window is the piece they
// handed over last; `piece_fails` says decoding failed right after it.
bool decoding_chosen = false;
bool decoding_ahead = false;
bool piece_fails = false;

// Reading a mapped payload faults its pages into the process one after the
// other; left alone they would all stay resident until the mapping goes, and
// the launcher's memory would grow with the payload. Pages of a read-only
// private file mapping read back from the file if touched again, so the ones
// the decoder has passed can be dropped. Off unless the caller says the input
// is such a mapping: dropping heap pages would lose their contents.
bool input_release = false;
uintptr_t input_released_to;  // page boundary up to which input pages were dropped
uintptr_t page_mask;

void drop_consumed_input_pages() {
  uintptr_t consumed_end = reinterpret_cast<uintptr_t>(compressed_input.src) + compressed_input.pos;
  uintptr_t end = consumed_end & ~page_mask;
  if (end < input_released_to + INPUT_RELEASE_STEP) return;
  // A failure only leaves the pages resident.
  madvise(reinterpret_cast<void*>(input_released_to), end - input_released_to, MADV_DONTNEED);
  input_released_to = end;
}

}  // namespace

void open_payload_reader(const unsigned char* payload_start, uint64_t payload_length) {
  decode_window = static_cast<unsigned char*>(malloc(DECODE_WINDOW_SIZE));
  if (decode_window == nullptr) fatal_error(message::ALLOCATE);
  // Default configuration on purpose: the window limit of 2^27 + 1 and the
  // refusal of dictionary frames are part of what a valid payload is.
  decoder = ZSTD_createDCtx();
  if (decoder == nullptr) fatal_error(message::ALLOCATE);
  compressed_input.src = payload_start + PAYLOAD_MAGIC_SIZE;
  compressed_input.size = static_cast<size_t>(payload_length - PAYLOAD_MAGIC_SIZE);
  compressed_input.pos = 0;
  window.dst = decode_window;
  window.size = 0;
  window.pos = 0;
  decoding_chosen = false;
  decoding_ahead = false;
  piece_fails = false;
}

namespace {

// One decode call into the emptied window. `window_filled` tells whether the
// request's previous decode call filled the whole window: the decoder may
// then hold more data even when the input is used up. Without the check on
// the input, a cut-short frame would make the decoder return no progress
// forever. Returns whether this call filled the whole window.
bool decode_into_window(bool window_filled) {
  if (!window_filled && compressed_input.pos >= compressed_input.size) {
    fatal_error(message::DECODE);
  }
  window.size = DECODE_WINDOW_SIZE;
  window.pos = 0;
  size_t result = ZSTD_decompressStream(decoder, &window, &compressed_input);
  if (ZSTD_isError(result)) fatal_error(message::DECODE);
  if (input_release) drop_consumed_input_pages();
  // The hint in a successful result is not used: the end of the entry
  // stream is known only from its end record.
  size_t produced = window.pos;
  window.size = produced;
  window.pos = 0;
  return produced == DECODE_WINDOW_SIZE;
}

// The next piece from the helpers into the window. Once they have handed out
// every frame they could, the rest is decoded here from where they stopped.
void take_next_piece() {
  if (piece_fails) fatal_error(message::DECODE);
  const unsigned char* data = nullptr;
  size_t size = 0, rest_offset = 0;
  AheadPiece next = next_decoded_piece(&data, &size, &rest_offset);
  if (next == AheadPiece::REST_IS_THE_READERS) {
    stop_decoding_ahead();
    decoding_ahead = false;
    compressed_input.pos = rest_offset;
    window.dst = decode_window;
    window.size = 0;
    window.pos = 0;
    return;
  }
  window.dst = const_cast<unsigned char*>(data);
  window.size = size;
  window.pos = 0;
  piece_fails = next == AheadPiece::FAILS_AFTER;
}

// Refills the emptied window: from the helpers, or by one decode call here
// (see decode_into_window); returns whether a decode call here filled it.
bool refill_window(bool window_filled) {
  if (!decoding_chosen) {
    decoding_chosen = true;
    decoding_ahead = start_decoding_ahead(static_cast<const unsigned char*>(compressed_input.src),
                                          compressed_input.size, decoder, input_release);
  }
  if (decoding_ahead) {
    take_next_piece();
    return false;
  }
  return decode_into_window(window_filled);
}

}  // namespace

void read_payload_bytes(void* destination, size_t n) {
  unsigned char* out = static_cast<unsigned char*>(destination);
  // Local to this request.
  bool window_filled = false;
  for (;;) {
    size_t available = window.size - window.pos;
    if (available > 0) {
      size_t k = available < n ? available : n;
      memcpy(out, static_cast<unsigned char*>(window.dst) + window.pos, k);
      window.pos += k;
      n -= k;
      if (n == 0) return;
      out += k;
      continue;
    }
    window_filled = refill_window(window_filled);
  }
}

const unsigned char* take_pending_payload_bytes(size_t most, size_t* taken) {
  // Nothing pending: the decode calls a request would begin with, up to the
  // first that produces something. Only a call that produced nothing is
  // followed by another, and after such a call a request's flag is false too.
  while (window.size == window.pos) refill_window(false);
  size_t pending = window.size - window.pos;
  size_t n = pending < most ? pending : most;
  const unsigned char* bytes = static_cast<unsigned char*>(window.dst) + window.pos;
  window.pos += n;
  *taken = n;
  return bytes;
}

void read_payload_string(char* buffer, size_t capacity) {
  for (size_t i = 0;; ++i) {
    char byte;
    read_payload_bytes(&byte, 1);
    // The last slot is reserved for the NUL; a longer string does not fit.
    if (i == capacity - 1 && byte != '\0') abort_at_limit();
    buffer[i] = byte;
    if (byte == '\0') return;
  }
}

void release_consumed_input() {
  page_mask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
  // Only pages wholly inside the input: the memory before it is the caller's.
  input_released_to = (reinterpret_cast<uintptr_t>(compressed_input.src) + page_mask) & ~page_mask;
  input_release = true;
}

void close_payload_reader() {
  if (decoding_ahead) stop_decoding_ahead();
  decoding_ahead = false;
  ZSTD_freeDCtx(decoder);
  decoder = nullptr;
  free(decode_window);
  decode_window = nullptr;
  window.dst = nullptr;
  window.size = 0;
  window.pos = 0;
  input_release = false;
}

}  // namespace quobix
