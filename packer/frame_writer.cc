// The streaming zstd frame writer behind every packed file.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "packer/pack.h"
#include "payload/payload.h"

namespace quobix::packer {

int capped_window_log(int level) {
  int own = static_cast<int>(ZSTD_getCParams(level, ZSTD_CONTENTSIZE_UNKNOWN, 0).windowLog);
  return std::min(own, MAX_WINDOW_LOG);
}

size_t job_size_for_level(int level) {
  // Four windows per job, zstd's own choice for worker mode, fixed here so
  // that it depends on the level alone; within libzstd's limits.
  const size_t job = size_t{1} << (capped_window_log(level) + 2);
  return std::clamp<size_t>(job, size_t{1} << 20, size_t{1} << 29);
}

int online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(std::min<long>(n, 64)) : 1;
}

void write_all(int fd, const void* data, size_t size, const std::string& output_name) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PackError("cannot write " + in_quotes(output_name) + ": " + strerror(errno));
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

namespace {

void set(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value, const char* what) {
  size_t result = ZSTD_CCtx_setParameter(context, parameter, value);
  if (ZSTD_isError(result))
    throw PackError(std::string("cannot set the compressor's ") + what + ": " + ZSTD_getErrorName(result));
}

}  // namespace

FrameWriter::FrameWriter(int fd, std::string output_name, int level,
                         std::optional<uint64_t> pledged_size, int workers, uint64_t frame_size)
    : fd_(fd), pledged_size_(pledged_size), frame_size_(frame_size), output_name_(std::move(output_name)),
      out_(ZSTD_CStreamOutSize()) {
  if (level < 1 || level > ZSTD_maxCLevel())
    throw PackError("compression level " + std::to_string(level) + " is outside 1.." +
                    std::to_string(ZSTD_maxCLevel()));
  context_ = ZSTD_createCCtx();
  if (!context_) throw PackError("out of memory");
  set(context_, ZSTD_c_compressionLevel, level, "level");
  // The checksum lets the launcher's decoder catch a damaged payload.
  set(context_, ZSTD_c_checksumFlag, 1, "checksum flag");
  set(context_, ZSTD_c_contentSizeFlag, 1, "content size flag");
  // Set explicitly: the highest levels would otherwise pick a window above
  // what the launcher's decoder accepts. With a pledged size zstd shrinks it
  // further to fit small payloads, which keeps the launcher's memory small.
  set(context_, ZSTD_c_windowLog, capped_window_log(level), "window");
  // Worker mode even for one worker: zstd cuts the stream into jobs of the
  // same size and writes the same bytes for any number of workers, while its
  // single-threaded mode (0 workers) writes different ones. The job size is
  // fixed so that it does not follow the number of workers.
  set(context_, ZSTD_c_nbWorkers, std::max(workers, 1), "workers (is libzstd built with threads?)");
  // A frame ends all its jobs before the next frame starts: jobs smaller
  // than a frame keep the workers busy within it.
  size_t job = job_size_for_level(level);
  if (frame_size_ != 0) job = std::clamp<size_t>(static_cast<size_t>(frame_size_ / 4), size_t{1} << 20, job);
  set(context_, ZSTD_c_jobSize, static_cast<int>(job), "job size");
  start_frame();
}

// Pledges the coming frame's exact length when the whole stream's is known:
// the frame then declares its content size.
void FrameWriter::start_frame() {
  in_frame_ = 0;
  if (!pledged_size_) return;
  uint64_t left = *pledged_size_ - bytes_in_;
  ZSTD_CCtx_setPledgedSrcSize(context_, frame_size_ != 0 && frame_size_ < left ? frame_size_ : left);
}

FrameWriter::~FrameWriter() { ZSTD_freeCCtx(context_); }

void FrameWriter::drain(ZSTD_inBuffer& input, ZSTD_EndDirective mode) {
  for (;;) {
    ZSTD_outBuffer output{out_.data(), out_.size(), 0};
    size_t left = ZSTD_compressStream2(context_, &output, &input, mode);
    if (ZSTD_isError(left))
      throw PackError(std::string("compression failed: ") + ZSTD_getErrorName(left));
    write_all(fd_, out_.data(), output.pos, output_name_);
    bytes_out_ += output.pos;
    if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) return;
  }
}

void FrameWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (frame_size_ != 0 && in_frame_ == frame_size_) {
      finish();
      start_frame();
    }
    size_t take = bytes.size();
    if (frame_size_ != 0) take = static_cast<size_t>(std::min<uint64_t>(take, frame_size_ - in_frame_));
    ZSTD_inBuffer input{bytes.data(), take, 0};
    bytes_in_ += take;
    in_frame_ += take;
    drain(input, ZSTD_e_continue);
    bytes.remove_prefix(take);
  }
}

void FrameWriter::finish() {
  ZSTD_inBuffer none{nullptr, 0, 0};
  drain(none, ZSTD_e_end);
}

}  // namespace quobix::packer
