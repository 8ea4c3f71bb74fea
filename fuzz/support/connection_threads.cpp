/*
 * Counts the process's threads by listing /proc/self/task, and polls that count every millisecond
 * until it falls to the given number or a steady-clock deadline passes, returning silently in both
 * cases.
 */
#include "support/connection_threads.h"

#include <filesystem>
#include <iterator>
#include <thread>

namespace zelvo::fuzz {

std::size_t running_threads() {
  std::error_code ignored;
  std::filesystem::directory_iterator tasks("/proc/self/task", ignored);
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

void wait_for_threads(std::size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running_threads() > count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zelvo::fuzz
