// The progress line quobix-pack shows on a terminal while it packs.
#include <time.h>

#include <cstdio>

#include "packer/pack.h"

namespace quobix::packer {

namespace {

// No line appears during the first second, so a quick pack prints nothing; after that, redraws
// come at most five times a second.
constexpr double SHOW_AFTER_SECONDS = 1.0;
constexpr double REDRAW_SECONDS = 0.2;

// A monotonic clock, so a change of the wall clock cannot make elapsed or remaining time jump.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string clock_text(double seconds) {
  // Rounded to the nearest second: 59.6 gives "1:00", and 3725 gives "1:02:05".
  const auto total = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) snprintf(text, sizeof(text), "%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
  else snprintf(text, sizeof(text), "%llu:%02llu", total / 60, total % 60);
  return text;
}

}  // namespace

std::string progress_text(const PackProgress& progress, double seconds) {
  constexpr double MIB = 1048576.0;
  const double done = static_cast<double>(progress.bytes_in), total = static_cast<double>(progress.bytes_total);
  // An empty total gives 0 instead of a division by zero.
  const unsigned percent = progress.bytes_total ? static_cast<unsigned>(progress.bytes_in * 100 / progress.bytes_total) : 0;
  const double rate = seconds > 0 ? done / seconds : 0;
  char text[160];
  snprintf(text, sizeof(text), "packing %3u%%  %.1f of %.1f MiB  %.1f MiB/s  %s elapsed", percent, done / MIB,
           total / MIB, rate / MIB, clock_text(seconds).c_str());
  std::string line = text;
  // The remaining time assumes the average rate so far, so 30 MiB left at 10 MiB/s shows "0:03
  // left". With no rate yet, or more read than the total, it shows "-:-- left".
  line += rate > 0 && total >= done ? "  " + clock_text((total - done) / rate) + " left" : "  -:-- left";
  return line;
}

ProgressLine::ProgressLine(bool enabled) : enabled_(enabled), start_(now_seconds()), last_(start_) {}

void ProgressLine::show(const PackProgress& progress) {
  if (!enabled_) return;
  const double now = now_seconds();
  if (now - start_ < SHOW_AFTER_SECONDS || now - last_ < REDRAW_SECONDS) return;
  last_ = now;
  // "\r" back to the start of the line, "\033[K" erases what a longer line left.
  fprintf(stderr, "\r%s\033[K", progress_text(progress, now - start_).c_str());
  fflush(stderr);
  // clear() erases only when this is set, so a run that never drew leaves the terminal as it was.
  shown_ = true;
}

void ProgressLine::clear() {
  if (shown_) fputs("\r\033[K", stderr);
  fflush(stderr);
  shown_ = false;
}

}  // namespace quobix::packer
