// Reading packed files back without running them: the decoder behind
// --list, --verify, --info and --extract.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "packer/pack.h"
#include "payload/payload.h"

namespace quobix::packer {

namespace {

constexpr char NOT_PACKED[] = "not a packed file (no attached payload found)";
constexpr uint8_t KNOWN_FLAGS = ENTRY_EXECUTABLE | ENTRY_SYMLINK;

// Hands out the decompressed entry stream in requested amounts, as the
// launcher's reader does, but reports trouble by throwing.
class StreamDecoder {
 public:
  // The decoder keeps a pointer into `frame` rather than a copy, so the frame's bytes must stay
  // alive until the decoder is destroyed. Input starts at offset 0 and runs on across every frame
  // of the payload.
  explicit StreamDecoder(std::string_view frame)
      : context_(ZSTD_createDCtx()), window_(ZSTD_DStreamOutSize()), input_{frame.data(), frame.size(), 0} {
    if (!context_) throw PackError("out of memory");
  }
  ~StreamDecoder() { ZSTD_freeDCtx(context_); }
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Copies exactly n bytes and refills the window whenever it is used up. It never returns early:
  // when the stream ends before n bytes, refill throws instead. Every byte handed out is added to
  // consumed_, which becomes the summary's stream_bytes.
  void read(void* destination, size_t n) {
    char* out = static_cast<char*>(destination);
    while (n > 0) {
      if (pending() == 0) refill();
      size_t k = std::min(n, pending());
      memcpy(out, window_.data() + position_, k);
      out += k, position_ += k, n -= k, consumed_ += k;
    }
  }
  // The next n bytes in pieces, handed to `each` when it is set.
  void pass(uint64_t n, const std::function<void(std::string_view)>& each) {
    while (n > 0) {
      if (pending() == 0) refill();
      // k never exceeds pending(), which is a size_t, so narrowing it to size_t loses nothing.
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, pending()));
      // Without a callback the bytes are skipped but still counted, so the stream stays aligned
      // with the next record.
      if (each) each(std::string_view(window_.data() + position_, k));
      position_ += k, n -= k, consumed_ += k;
    }
  }
  // A NUL-terminated string of at most MAX_NAME_LENGTH bytes.
  std::string string(const char* what) {
    std::string text;
    for (;;) {
      char ch;
      read(&ch, 1);
      if (ch == '\0') return text;
      // The limit is tested before the append, so a text of exactly MAX_NAME_LENGTH bytes followed
      // by its NUL passes and only one more byte throws. entry_count still holds the previous
      // entry here, so +1 names the entry being read.
      if (text.size() == MAX_NAME_LENGTH)
        throw PackError("entry " + std::to_string(entry_count + 1) + ": " + what + " longer than " +
                        std::to_string(MAX_NAME_LENGTH) + " bytes (the launcher would abort)");
      text += ch;
    }
  }
  // Decodes the rest of the frames, which checks their checksums, and fails
  // on anything behind the end record or behind the last frame.
  void finish() {
    // Decoded bytes still waiting in the window mean the stream goes on past the empty name.
    if (pending() != 0) throw PackError("data behind the end record");
    // Keeps decoding until the current frame has ended and every input byte has been consumed, so
    // checksums in the later frames are checked too.
    while (!frame_ended_ || input_.pos != input_.size) {
      // Once a frame has ended, whatever input is left must begin another zstd frame; anything
      // else is trailing garbage.
      if (frame_ended_ && !ZSTD_isFrame(static_cast<const char*>(input_.src) + input_.pos, input_.size - input_.pos))
        throw PackError("bytes behind the compressed frame");
      refill_once();
      // Any output from a later frame is stream data behind the end record.
      if (filled_ != 0) throw PackError("data behind the end record");
    }
  }
  uint64_t consumed() const { return consumed_; }
  uint64_t entry_count = 0;

 private:
  size_t pending() const { return filled_ - position_; }
  // A single decompression call may produce no output, for example while it consumes a frame
  // header or a checksum, so it repeats until bytes arrive or refill_once throws.
  void refill() {
    do refill_once();
    while (filled_ == 0);
  }
  void refill_once() {
    // With all input consumed, another call is allowed only if the last one filled the window,
    // since zstd may still hold output to flush. The message depends on whether the last frame
    // finished (no end record) or not (truncated frame).
    if (input_.pos >= input_.size && !last_call_filled_) {
      throw PackError(frame_ended_ ? "the payload has no end record" : "the compressed payload is cut short");
    }
    ZSTD_outBuffer output{window_.data(), window_.size(), 0};
    size_t result = ZSTD_decompressStream(context_, &output, &input_);
    if (ZSTD_isError(result))
      throw PackError(std::string("the compressed payload is broken: ") + ZSTD_getErrorName(result));
    // ZSTD_decompressStream returns 0 only when a frame has been fully decoded and flushed.
    frame_ended_ = result == 0;
    last_call_filled_ = output.pos == output.size;
    filled_ = output.pos;
    position_ = 0;
  }

  ZSTD_DCtx* context_;
  std::vector<char> window_;
  ZSTD_inBuffer input_;
  // filled_ bytes of the window are decoded, and position_ of them have already been handed out.
  size_t filled_ = 0, position_ = 0;
  uint64_t consumed_ = 0;
  bool last_call_filled_ = false, frame_ended_ = false;
};

// The launcher refuses these names when it unpacks; a full check finds them first.
void check_entry(const ListedEntry& entry, uint64_t number) {
  const std::string shown = "entry " + std::to_string(number) + " " + in_quotes(entry.name);
  // An empty name never reaches this point because it ends the listing, so front() always has a
  // character.
  if (entry.name.front() == '/') throw PackError(shown + ": the name begins with \"/\"");
  size_t start = 0;
  for (;;) {
    const size_t slash = entry.name.find('/', start);
    // Each slash-separated component is compared whole. For "a/../b", the comparison at start 2
    // with length 2 matches ".." and throws, while a component like "..x" has length 3 and passes.
    if (entry.name.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0)
      throw PackError(shown + ": the name holds a \"..\" component");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (entry.flags & ~KNOWN_FLAGS) {
    char flags[8];
    snprintf(flags, sizeof(flags), "0x%02x", entry.flags);
    throw PackError(shown + ": unknown flags " + flags);
  }
  // Entry number 1 is the main program, which must be a regular file marked executable.
  if (number == 1 && entry.link()) throw PackError(shown + ": the main program is a link, not a regular file");
  if (number == 1 && !(entry.flags & ENTRY_EXECUTABLE))
    throw PackError(shown + ": the main program is not marked executable");
}

class Mapping {
 public:
  explicit Mapping(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw PackError("cannot open " + in_quotes(path) + ": " + strerror(errno));
    struct stat st;
    std::string problem;
    if (fstat(fd, &st) != 0) problem = "cannot examine " + in_quotes(path) + ": " + strerror(errno);
    else if (!S_ISREG(st.st_mode)) problem = in_quotes(path) + " is not a regular file";
    else if (st.st_size == 0) problem = path + ": " + NOT_PACKED;
    if (problem.empty()) {
      size_ = static_cast<size_t>(st.st_size);
      address_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (address_ == MAP_FAILED) problem = "cannot map " + in_quotes(path) + ": " + strerror(errno);
    }
    // The descriptor is closed on every path; a mapping that succeeded stays valid after close.
    close(fd);
    if (!problem.empty()) throw PackError(problem);
  }
  ~Mapping() { munmap(address_, size_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

 private:
  void* address_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

ListSummary read_payload(std::string_view image, const PayloadVisitor& visitor, Check check) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
  const uint64_t size = image.size();
  // The layout is launcher image, magic, compressed frames, trailer. The trailer gives
  // payload_length, which covers the magic and the frames, and image_bytes is whatever lies before
  // them.
  const uint64_t payload_length = read_payload_trailer(bytes, size);
  if (!payload_header_is_valid(bytes, size, payload_length)) throw PackError(NOT_PACKED);
  ListSummary summary;
  summary.frame_bytes = payload_length - PAYLOAD_MAGIC_SIZE;
  summary.image_bytes = size - PAYLOAD_TRAILER_SIZE - payload_length;
  const std::string_view frame =
      image.substr(static_cast<size_t>(summary.image_bytes + PAYLOAD_MAGIC_SIZE), static_cast<size_t>(summary.frame_bytes));
  ZSTD_frameHeader header{};
  // window_size is filled in only when the first frame header parses completely.
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) == 0) summary.window_size = header.windowSize;
  StreamDecoder decoder(frame);
  for (;;) {
    ListedEntry entry;
    entry.name = decoder.string("name");
    if (entry.name.empty()) break;  // the end record
    // One flag byte follows each name; a link then carries a target string, a file an 8-byte
    // little-endian size.
    decoder.read(&entry.flags, 1);
    if (entry.link()) {
      entry.target = decoder.string("link target");
      ++summary.links;
    } else {
      unsigned char size_field[8];
      decoder.read(size_field, sizeof(size_field));
      entry.size = read_le64(size_field);
      ++summary.files;
      summary.file_bytes += entry.size;
    }
    ++summary.entries;
    decoder.entry_count = summary.entries;
    // The check runs after the record is read but before the visitor sees it or its data is passed
    // over, so a full check fails on the first bad entry.
    if (check == Check::FULL) check_entry(entry, summary.entries);
    if (summary.entries == 1) summary.main_program = entry.name;
    if (visitor.entry) visitor.entry(entry);
    // File data is always passed over, with or without a visitor, so the next record is read at
    // the right offset.
    if (!entry.link()) decoder.pass(entry.size, visitor.data);
  }
  // Includes the record bytes and the end record's NUL, not only file contents.
  summary.stream_bytes = decoder.consumed();
  // Only a full check decodes past the end record. The launcher level stops at the empty name and
  // leaves any later frames unread.
  if (check == Check::FULL) {
    if (summary.entries == 0) throw PackError("the payload holds no entries");
    decoder.finish();
  }
  return summary;
}

ListSummary read_packed_file(const std::string& path, const PayloadVisitor& visitor, Check check) {
  // Errors from opening or mapping already name the file and are thrown outside the try block, so
  // they are not prefixed twice.
  const Mapping mapping(path);
  try {
    return read_payload(mapping.bytes(), visitor, check);
  } catch (const PackError& error) {
    throw PackError(path + ": " + error.what());
  }
}

ListSummary list_payload(std::string_view image, const std::function<void(const ListedEntry&)>& each) {
  // The launcher level of checking, with no data callback, so file contents are skipped.
  return read_payload(image, {each, nullptr}, Check::LAUNCHER);
}

ListSummary list_packed_file(const std::string& path, const std::function<void(const ListedEntry&)>& each) {
  return read_packed_file(path, {each, nullptr}, Check::LAUNCHER);
}

}  // namespace quobix::packer
