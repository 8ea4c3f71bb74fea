/*
 * Runs one thread per worker, each repeating the caller's function until the deadline or until
 * some worker reports exhausted. Outcomes go into one shared set of counters, which run_load
 * copies into the result once every thread has joined.
 */
#include "load.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvo::bench {

namespace {

struct SharedCounts {
  std::atomic<std::int64_t> accepted{0};
  std::atomic<std::int64_t> refused{0};
  std::atomic<std::int64_t> failed{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> ran_out{false};
  std::mutex failure_lock;
  std::string first_failure;

  // The count is atomic, but the string needs the lock: several workers can fail at the same
  // moment, and the first message stored is kept.
  void note_failure(const char* message) {
    failed++;
    std::lock_guard lock(failure_lock);
    if (first_failure.empty()) first_failure = message;
  }
};

void work(int worker, std::chrono::steady_clock::time_point deadline, const LoadCall& call, SharedCounts& counts) {
  // The deadline is checked only between calls, so a call already under way runs to its end. An
  // exhausted worker sets stop, which the others see before their next call.
  for (std::size_t index = 0; !counts.stop && std::chrono::steady_clock::now() < deadline; ++index) {
    try {
      switch (call(worker, index)) {
        case CallOutcome::accepted: counts.accepted++; break;
        case CallOutcome::refused: counts.refused++; break;
        case CallOutcome::exhausted:
          counts.ran_out = true;
          counts.stop = true;
          break;
      }
    } catch (const std::exception& error) {
      counts.note_failure(error.what());
    }
  }
}

}  // namespace

LoadResult run_load(int workers, std::chrono::milliseconds duration, const LoadCall& call) {
  SharedCounts counts;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + duration;
  std::vector<std::thread> threads;
  for (int worker = 0; worker < workers; ++worker) {
    threads.emplace_back([&, worker] { work(worker, deadline, call, counts); });
  }
  for (std::thread& thread : threads) thread.join();
  LoadResult result;
  // Measured after the joins: a 1000 ms run whose last call ends at 1040 ms is divided by 1.04 s.
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.accepted = counts.accepted;
  result.refused = counts.refused;
  result.failed = counts.failed;
  result.ran_out = counts.ran_out;
  result.first_failure = counts.first_failure;
  return result;
}

}  // namespace zelvo::bench
