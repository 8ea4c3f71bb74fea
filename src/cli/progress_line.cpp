#include "cli/progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/bytes.h"

namespace zelvo {

namespace {

std::string mebibytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / static_cast<double>(MiB));
  return text;
}

// H:MM:SS, or M:SS under an hour.
std::string duration_text(std::int64_t seconds) {
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return text;
}

// A damaged or hostile manifest can announce a total near the integer limit, and a
// double that large does not convert back to an integer safely.
std::int64_t clamped_whole(double value) {
  constexpr double LIMIT = 9223372036854775807.0;  // rounds up to 2^63, one past the largest
  if (!(value > 0)) return 0;
  if (value >= LIMIT) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

}  // namespace

ProgressLine::ProgressLine(std::ostream& out, std::function<Clock::time_point()> now)
    : out_(out), now_(std::move(now)) {}

ProgressLine::~ProgressLine() {
  finish();
}

void ProgressLine::start(std::int64_t total_items, std::int64_t total_bytes) {
  total_items_ = total_items;
  total_bytes_ = total_bytes;
  items_done_ = 0;
  bytes_done_ = 0;
  started_ = now_();
  draw(started_);
}

void ProgressLine::advance(std::int64_t items_done, std::int64_t bytes_done) {
  items_done_ = items_done;
  bytes_done_ = bytes_done;
  Clock::time_point now = now_();
  if (shown_width_ == 0 || now - last_drawn_ >= REDRAW_INTERVAL) draw(now);
}

void ProgressLine::finish() {
  erase();
}

// Time left follows the bytes when the operation counts them (backup, restore), otherwise
// the items (verification).
std::string ProgressLine::text(Clock::time_point now) const {
  double seconds = std::chrono::duration<double>(now - started_).count();
  bool counts_bytes = total_bytes_ > 0;
  double done = static_cast<double>(counts_bytes ? bytes_done_ : items_done_);
  double total = static_cast<double>(counts_bytes ? total_bytes_ : total_items_);
  double rate = seconds > 0 ? done / seconds : 0;
  std::string left = "--:--";
  if (done >= total)
    left = duration_text(0);
  else if (rate > 0)
    left = duration_text(clamped_whole(std::ceil((total - done) / rate)));

  std::string line = std::to_string(items_done_) + "/" + std::to_string(total_items_) + " items  ";
  if (counts_bytes)
    line += mebibytes(bytes_done_) + "/" + mebibytes(total_bytes_) + " MiB  " +
            mebibytes(clamped_whole(rate)) + " MiB/s  ";
  return line + left + " left";
}

void ProgressLine::draw(Clock::time_point now) {
  std::string line = text(now);
  // Pad over the tail of a longer line drawn before.
  std::size_t width = line.size();
  if (width < shown_width_) line.append(shown_width_ - width, ' ');
  out_ << '\r' << line << std::flush;
  shown_width_ = std::max(width, shown_width_);
  last_drawn_ = now;
}

void ProgressLine::erase() {
  if (shown_width_ == 0) return;
  out_ << '\r' << std::string(shown_width_, ' ') << '\r' << std::flush;
  shown_width_ = 0;
}

}  // namespace zelvo
