// A live progress line for a terminal: items and bytes done of the total, the rate in MiB/s
// and the time left, redrawn in place with "\r" at most ten times a second. It is erased
// when the operation finishes (or the line goes), so the result or an error line that
// follows starts on a clean line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "vault/progress.h"

namespace zelvo {

class ProgressLine : public Progress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};

  explicit ProgressLine(std::ostream& out, std::function<Clock::time_point()> now = Clock::now);
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void start(std::int64_t total_items, std::int64_t total_bytes) override;
  void advance(std::int64_t items_done, std::int64_t bytes_done) override;
  void finish() override;

 private:
  std::string text(Clock::time_point now) const;
  void draw(Clock::time_point now);
  void erase();

  std::ostream& out_;
  std::function<Clock::time_point()> now_;
  Clock::time_point started_{};
  Clock::time_point last_drawn_{};
  std::int64_t total_items_ = 0;
  std::int64_t total_bytes_ = 0;
  std::int64_t items_done_ = 0;
  std::int64_t bytes_done_ = 0;
  std::size_t shown_width_ = 0;  // 0 when nothing is on the line
};

}  // namespace zelvo
