// The test executable's entry; it also serves as the second process of the lock and
// interrupt tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "tests/windows_support.h"

namespace {

int try_lock(const wchar_t* path) {
  zelvo::File file = zelvo::open_for_appending(std::filesystem::path(path));
  return zelvo::try_lock_exclusive(file) ? zelvo::windows_tests::LOCK_TAKEN
                                         : zelvo::windows_tests::LOCK_REFUSED;
}

// Presses Ctrl+C on a console of its own, so that no other process sees it, and waits
// a bounded time for the interrupt to stop its operation.
int interrupt_self(bool with_handler) {
  using namespace zelvo::windows_tests;
  FreeConsole();
  if (!AllocConsole()) return INTERRUPT_MISSED;
  // A new process group starts with Ctrl+C ignored; the default must be seen to end it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (with_handler) zelvo::install_interrupt_handler();
  zelvo::StopOnInterrupt stop;
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return INTERRUPT_MISSED;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stop.token().stop_requested() && zelvo::interrupt_requested()) return INTERRUPT_HANDLED;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return INTERRUPT_MISSED;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--try-lock") == 0) return try_lock(argv[2]);
  if (argc == 2 && std::wcscmp(argv[1], L"--interrupt-with-handler") == 0) return interrupt_self(true);
  if (argc == 2 && std::wcscmp(argv[1], L"--interrupt-without-handler") == 0) return interrupt_self(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
