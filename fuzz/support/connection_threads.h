// A server's connection threads end shortly after the server stops, not with it. A harness
// that exits right after stopping its servers waits for them first, so that the leak check
// at exit does not take a thread's own state (OpenSSL's error queue) for a leak.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelvo::fuzz {

// Threads of this process now (Linux: the entries of /proc/self/task).
std::size_t running_threads();
// Returns once at most count threads run, or when the limit has passed.
void wait_for_threads(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace zelvo::fuzz
