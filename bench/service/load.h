// A closed-loop load: a number of workers, each making one call after another for a while,
// every call on a connection of its own. Calls that end after the time is up still count, and
// the time runs until the last worker has finished its call, so the rate covers every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zelvo::bench {

enum class CallOutcome {
  accepted,   // answered as it should be: counts towards the rate
  refused,    // answered otherwise
  exhausted,  // the worker has nothing left to send: every worker stops
};

// One call by worker, its index-th; an exception counts as a failed call.
using LoadCall = std::function<CallOutcome(int worker, std::size_t index)>;

struct LoadResult {
  std::int64_t accepted = 0;
  std::int64_t refused = 0;
  std::int64_t failed = 0;
  double seconds = 0;
  bool ran_out = false;       // a worker was exhausted before the time was up
  std::string first_failure;  // the message of the first exception, if any

  double rate() const { return seconds > 0 ? static_cast<double>(accepted) / seconds : 0; }
};

LoadResult run_load(int workers, std::chrono::milliseconds duration, const LoadCall& call);

}  // namespace zelvo::bench
