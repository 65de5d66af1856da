// Decoding ahead: helper threads decode the payload while the main thread
// writes what was decoded before, and hand the decoded bytes over strictly
// in stream order, in pieces.
//
// Two ways, chosen by the payload's shape:
// - frames: a payload of several independent frames, each declaring its
//   content size, is decoded one frame per helper at once, each frame into a
//   piece of its own. A frame that does not qualify ends the handing out;
//   the reader decodes the rest itself, from that frame on.
// - stream: a single big frame is decoded by one helper into a small ring of
//   pieces, so that decoding and writing overlap.
//
// Errors keep their place in the stream: a piece carries the bytes decoded
// before a failure and the failure itself, which the reader reports only
// when it needs bytes beyond them, as it would decoding by itself.
//
// Helpers block every signal (the main thread handles them all) and touch no
// file; every helper has ended when stop_decoding_ahead returns.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the window and dictionary of a frame
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include "payload/payload.h"

namespace quobix {
namespace {

// A stream piece: a multiple of the decode window, since every decode call
// below produces at most one window, as the reader's own calls do. The ring
// is small (1 MiB in 4 KiB pages): it adds to the decoder's own window, and a
// single-frame launcher is to stay within 8 MB.
constexpr size_t STREAM_PIECE_SIZE = 2 * DECODE_WINDOW_SIZE;
constexpr int STREAM_PIECES = 4;
// At most this many frames are decoded at once; the consumer holds one more.
constexpr int MAX_DECODERS = 8;
constexpr int MAX_PIECES = MAX_DECODERS + 1;
// The default decoder refuses larger windows; such frames are left to it.
constexpr unsigned long long MAX_WINDOW_SIZE = (1ULL << MAX_WINDOW_LOG) + 1;

struct Piece {
  unsigned char* data;
  size_t size;      // decoded bytes
  size_t capacity;
  bool ready;       // published by its helper
  bool failed;      // decoding failed after `size` bytes
};

enum class Way { FRAMES, STREAM };

struct Ahead {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  Way way;
  const unsigned char* input;
  size_t input_size;
  bool release_input;
  uintptr_t page_mask;
  // Frames: where the next frame starts, and whether handing out has ended
  // there (the rest is the reader's own).
  size_t next_frame;
  bool handing_out_ended;
  // Sequence numbers: pieces handed out to helpers so far, and the piece the
  // consumer holds (or waits for). A piece's slot is its number modulo `ring`.
  uint64_t handed_out;
  uint64_t consumed;
  bool holding;  // the consumer holds piece `consumed`
  int ring;
  bool stopping;
  Piece pieces[MAX_PIECES];
  ZSTD_DCtx* stream_decoder;  // the reader's own, lent to the stream helper
  unsigned char* stream_ring;  // one mapping holds every stream piece
  size_t stream_ring_size;
  pthread_t threads[MAX_DECODERS];
  int thread_count;
};

Ahead ahead;

bool stop_requested() { return __atomic_load_n(&ahead.stopping, __ATOMIC_RELAXED); }

// Pages wholly inside [start, end) of a read-only private file mapping are
// dropped once decoded past (they read back from the file if touched again).
void drop_input_pages(const unsigned char* start, const unsigned char* end) {
  if (!ahead.release_input) return;
  uintptr_t first = (reinterpret_cast<uintptr_t>(start) + ahead.page_mask) & ~ahead.page_mask;
  uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~ahead.page_mask;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Frame buffers are mapped apart, in huge pages where the system gives them
// for the asking: a frame's worth of 4 KiB pages costs thousands of faults.
constexpr size_t HUGE_PAGE = 2 << 20;

unsigned char* map_buffer(size_t size, size_t* capacity) {
  size_t rounded = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  // One huge page more, to start at a huge page boundary.
  void* mapped = mmap(nullptr, rounded + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    *capacity = 0;
    return nullptr;
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  uintptr_t end = start + rounded + HUGE_PAGE;
  if (end > aligned + rounded) munmap(reinterpret_cast<void*>(aligned + rounded), end - aligned - rounded);
  madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);  // a refusal only costs speed
  *capacity = rounded;
  return reinterpret_cast<unsigned char*>(aligned);
}

void free_buffer(Piece* piece) {
  if (piece->data != nullptr) munmap(piece->data, piece->capacity);
  piece->data = nullptr;
  piece->capacity = 0;
}

void publish(Piece* piece, const Piece& result) {
  pthread_mutex_lock(&ahead.lock);
  *piece = result;
  piece->ready = true;
  pthread_cond_broadcast(&ahead.changed);
  pthread_mutex_unlock(&ahead.lock);
}

// Waits, lock held, until the slot of piece *number is free; false when
// stopping. Read anew after every wake-up: another helper may have taken it.
bool wait_for_slot(const uint64_t* number) {
  while (!ahead.stopping && *number - ahead.consumed >= static_cast<uint64_t>(ahead.ring)) {
    pthread_cond_wait(&ahead.changed, &ahead.lock);
  }
  return !ahead.stopping;
}

// ---- Frames ------------------------------------------------------------------------

// A frame qualifies when decoding it apart gives what the reader's own
// decoder would: a regular frame, complete, with a declared content size
// that fits a piece, no dictionary, and a window the default decoder takes.
size_t qualifying_frame_size(const unsigned char* frame, size_t available, unsigned long long* content) {
  ZSTD_frameHeader header;
  if (available < 4 || ZSTD_getFrameHeader(&header, frame, available) != 0) return 0;
  if (header.frameType != ZSTD_frame || header.dictID != 0 || header.windowSize > MAX_WINDOW_SIZE) return 0;
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || header.frameContentSize > MAX_PARALLEL_FRAME_SIZE) {
    return 0;
  }
  size_t size = ZSTD_findFrameCompressedSize(frame, available);
  if (ZSTD_isError(size)) return 0;
  *content = header.frameContentSize;
  return size;
}

// Decodes a frame the way the reader's own decoder would, one window per
// call, keeping what the calls before a failure produced. A frame that holds
// more than it declared grows its piece up to the limit, then fails there.
void decode_frame_by_windows(ZSTD_DCtx* decoder, const unsigned char* frame, size_t frame_size, Piece* piece) {
  ZSTD_DCtx_reset(decoder, ZSTD_reset_session_only);
  ZSTD_inBuffer in = {frame, frame_size, 0};
  piece->size = 0;
  for (;;) {
    if (piece->size == piece->capacity) {
      if (piece->capacity >= MAX_PARALLEL_FRAME_SIZE) break;
      size_t grown = 0;
      unsigned char* larger = map_buffer(piece->capacity * 2, &grown);
      if (larger == nullptr) break;
      memcpy(larger, piece->data, piece->size);
      free_buffer(piece);
      piece->data = larger;
      piece->capacity = grown;
    }
    size_t room = piece->capacity - piece->size;
    ZSTD_outBuffer out = {piece->data + piece->size, room < DECODE_WINDOW_SIZE ? room : DECODE_WINDOW_SIZE, 0};
    size_t result = ZSTD_decompressStream(decoder, &out, &in);
    if (ZSTD_isError(result)) break;
    piece->size += out.pos;
    if (result == 0) {
      piece->failed = false;
      return;
    }
    if (out.pos == 0 && in.pos == in.size) break;  // no progress possible
  }
  piece->failed = true;
}

// Decodes one frame into `piece`: in one pass straight into its buffer, and
// only when that fails once more by windows, to keep exactly the bytes the
// reader's own decoder would have delivered before the failure. The slot's
// buffer is kept from frame to frame: fresh pages for every frame would cost
// a page fault per 4 KiB, which takes longer than decoding them.
void decode_frame(ZSTD_DCtx* decoder, const unsigned char* frame, size_t frame_size,
                  unsigned long long content, Piece* piece) {
  size_t needed = content > 0 ? static_cast<size_t>(content) : 1;
  if (piece->capacity < needed) {
    free_buffer(piece);
    piece->data = map_buffer(needed, &piece->capacity);
  }
  piece->size = 0;
  piece->failed = true;
  if (piece->data == nullptr) return;
  size_t result = ZSTD_decompressDCtx(decoder, piece->data, piece->capacity, frame, frame_size);
  if (!ZSTD_isError(result) && result == content) {
    piece->size = result;
    piece->failed = false;
  } else {
    decode_frame_by_windows(decoder, frame, frame_size, piece);
  }
  drop_input_pages(frame, frame + frame_size);
}

void* decode_frames(void*) {
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  pthread_mutex_lock(&ahead.lock);
  for (;;) {
    if (!wait_for_slot(&ahead.handed_out) || ahead.handing_out_ended) break;
    const unsigned char* frame = ahead.input + ahead.next_frame;
    unsigned long long content = 0;
    size_t frame_size = decoder ? qualifying_frame_size(frame, ahead.input_size - ahead.next_frame, &content) : 0;
    if (frame_size == 0) {
      // The reader decodes the rest itself, from this frame on.
      ahead.handing_out_ended = true;
      pthread_cond_broadcast(&ahead.changed);
      break;
    }
    Piece* piece = &ahead.pieces[ahead.handed_out % static_cast<uint64_t>(ahead.ring)];
    ++ahead.handed_out;
    ahead.next_frame += frame_size;
    Piece result = *piece;  // keeps the slot's buffer
    pthread_mutex_unlock(&ahead.lock);
    decode_frame(decoder, frame, frame_size, content, &result);
    publish(piece, result);
    pthread_mutex_lock(&ahead.lock);
  }
  pthread_mutex_unlock(&ahead.lock);
  ZSTD_freeDCtx(decoder);
  return nullptr;
}

// ---- Stream ---------------------------------------------------------------------------

// The reader's own decode calls, ahead of time: each call produces at most
// one window, and a call is made with the input used up only right after a
// call that filled its window (the decoder may then hold more).
void* decode_stream(void*) {
  ZSTD_inBuffer in = {ahead.input, ahead.input_size, 0};
  const unsigned char* released_to = ahead.input;
  bool window_filled = false;
  for (uint64_t number = 0;; ++number) {
    pthread_mutex_lock(&ahead.lock);
    bool go_on = wait_for_slot(&number);
    Piece* piece = &ahead.pieces[number % static_cast<uint64_t>(ahead.ring)];
    Piece result = *piece;  // keeps the slot's buffer
    pthread_mutex_unlock(&ahead.lock);
    if (!go_on) return nullptr;
    result.size = 0;
    result.failed = false;
    while (result.size < result.capacity && !stop_requested()) {
      if (!window_filled && in.pos >= in.size) {
        result.failed = true;
        break;
      }
      ZSTD_outBuffer out = {result.data + result.size, DECODE_WINDOW_SIZE, 0};
      if (ZSTD_isError(ZSTD_decompressStream(ahead.stream_decoder, &out, &in))) {
        result.failed = true;
        break;
      }
      result.size += out.pos;
      window_filled = out.pos == DECODE_WINDOW_SIZE;
      const unsigned char* consumed = static_cast<const unsigned char*>(in.src) + in.pos;
      if (consumed >= released_to + INPUT_RELEASE_STEP) {
        drop_input_pages(released_to, consumed);
        released_to = consumed;
      }
    }
    publish(piece, result);
    if (result.failed) return nullptr;
  }
}

// ---- Starting and stopping -------------------------------------------------------------

int online_processors() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count < 1 ? 1 : count > MAX_DECODERS ? MAX_DECODERS : static_cast<int>(count);
}

// Helpers start with every signal blocked; the caller's mask is restored.
bool start_helpers(void* (*body)(void*), int count) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  for (int i = 0; i < count; ++i) {
    if (pthread_create(&ahead.threads[ahead.thread_count], nullptr, body, nullptr) != 0) break;
    ++ahead.thread_count;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ahead.thread_count > 0;
}

}  // namespace

int decode_ahead_helpers = 0;

bool start_decoding_ahead(const unsigned char* input, size_t size, ZSTD_DCtx* decoder, bool release_input) {
  if (decode_ahead_helpers < 0) return false;
  // Asked for: helpers whatever the payload. Else only beside another core.
  const bool asked = decode_ahead_helpers > 0;
  int helpers = asked ? decode_ahead_helpers : online_processors();
  if (!asked && helpers < 2) return false;
  if (helpers > MAX_DECODERS) helpers = MAX_DECODERS;
  ahead.input = input;
  ahead.input_size = size;
  ahead.release_input = release_input;
  ahead.page_mask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
  ahead.next_frame = 0;
  ahead.handing_out_ended = false;
  ahead.handed_out = 0;
  ahead.consumed = 0;
  ahead.holding = false;
  ahead.stopping = false;
  ahead.thread_count = 0;
  memset(ahead.pieces, 0, sizeof ahead.pieces);

  unsigned long long content = 0;
  size_t first = qualifying_frame_size(input, size, &content);
  if (first != 0 && first < size) {
    ahead.way = Way::FRAMES;
    ahead.ring = helpers + 1;
    return start_helpers(decode_frames, helpers);
  }
  // One frame: worth a helper only when there is much to decode.
  unsigned long long declared = size >= 4 ? ZSTD_getFrameContentSize(input, size) : 0;
  bool small = declared < DECODE_AHEAD_THRESHOLD ||
               (declared == ZSTD_CONTENTSIZE_UNKNOWN && size < DECODE_AHEAD_THRESHOLD / 4);
  if (declared == ZSTD_CONTENTSIZE_ERROR || (small && !asked)) return false;
  ahead.way = Way::STREAM;
  ahead.ring = STREAM_PIECES;
  ahead.stream_decoder = decoder;
  ahead.stream_ring_size = STREAM_PIECES * STREAM_PIECE_SIZE;
  void* ring = mmap(nullptr, ahead.stream_ring_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ring == MAP_FAILED) return false;
  ahead.stream_ring = static_cast<unsigned char*>(ring);
  for (int i = 0; i < STREAM_PIECES; ++i) {
    ahead.pieces[i].data = ahead.stream_ring + i * STREAM_PIECE_SIZE;
    ahead.pieces[i].capacity = STREAM_PIECE_SIZE;
  }
  return start_helpers(decode_stream, 1) || (stop_decoding_ahead(), false);
}

AheadPiece next_decoded_piece(const unsigned char** data, size_t* size, size_t* rest_offset) {
  pthread_mutex_lock(&ahead.lock);
  Piece* held = &ahead.pieces[ahead.consumed % static_cast<uint64_t>(ahead.ring)];
  if (ahead.holding) {
    // The piece handed over last time is done with: its slot is free again.
    ahead.holding = false;
    held->ready = false;
    ++ahead.consumed;
    pthread_cond_broadcast(&ahead.changed);
  }
  Piece* next = &ahead.pieces[ahead.consumed % static_cast<uint64_t>(ahead.ring)];
  for (;;) {
    if (next->ready) break;
    if (ahead.way == Way::FRAMES && ahead.handing_out_ended && ahead.consumed == ahead.handed_out) {
      *rest_offset = ahead.next_frame;
      pthread_mutex_unlock(&ahead.lock);
      return AheadPiece::REST_IS_THE_READERS;
    }
    pthread_cond_wait(&ahead.changed, &ahead.lock);
  }
  ahead.holding = true;
  *data = next->data;
  *size = next->size;
  bool failed = next->failed;
  pthread_mutex_unlock(&ahead.lock);
  return failed ? AheadPiece::FAILS_AFTER : AheadPiece::READY;
}

void stop_decoding_ahead() {
  pthread_mutex_lock(&ahead.lock);
  __atomic_store_n(&ahead.stopping, true, __ATOMIC_RELAXED);
  pthread_cond_broadcast(&ahead.changed);
  pthread_mutex_unlock(&ahead.lock);
  for (int i = 0; i < ahead.thread_count; ++i) pthread_join(ahead.threads[i], nullptr);
  ahead.thread_count = 0;
  if (ahead.stream_ring != nullptr) {
    munmap(ahead.stream_ring, ahead.stream_ring_size);
    ahead.stream_ring = nullptr;
    for (Piece& piece : ahead.pieces) piece = {};
  }
  for (Piece& piece : ahead.pieces) {
    free_buffer(&piece);
    piece = {};
  }
}

}  // namespace quobix
