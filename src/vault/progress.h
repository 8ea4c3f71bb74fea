// Live progress of a long vault operation. The vault reports what it has done; the
// observer decides whether and how to show it.
#pragma once

#include <cstdint>

namespace zelvo {

class Progress {
 public:
  virtual ~Progress() = default;
  // The totals, once known (before the first item is handled).
  virtual void start(std::int64_t total_items, std::int64_t total_bytes) = 0;
  // Cumulative counts so far.
  virtual void advance(std::int64_t items_done, std::int64_t bytes_done) = 0;
  // The operation ended, successfully or not; erase anything shown.
  virtual void finish() = 0;
};

// Calls finish() on every way out of an operation, when there is an observer.
class ProgressScope {
 public:
  explicit ProgressScope(Progress* progress) : progress_(progress) {}
  ~ProgressScope() {
    if (progress_) progress_->finish();
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  Progress* progress_;
};

}  // namespace zelvo
