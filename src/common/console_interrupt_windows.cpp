// The system calls the console control handler on a thread of its own; the handler only
// counts the event and wakes the watcher, so interrupts are handled on one thread in order,
// as on POSIX systems.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/console_interrupt.h"

namespace zelvo {

namespace {

// Never destroyed: the watcher thread may still use it while the process exits.
struct PendingInterrupts {
  std::mutex mutex;
  std::condition_variable arrived;
  std::atomic<int> count{0};
};

PendingInterrupts& pending() {
  static PendingInterrupts* instance = new PendingInterrupts;
  return *instance;
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // closing: the default
  PendingInterrupts& p = pending();
  {
    std::lock_guard lock(p.mutex);
    p.count.fetch_add(1);
  }
  p.arrived.notify_one();
  return TRUE;
}

void watch_for_interrupts(void (*on_interrupt)()) {
  PendingInterrupts& p = pending();
  for (;;) {
    {
      std::unique_lock lock(p.mutex);
      p.arrived.wait(lock, [&p] { return p.count.load() > 0; });
    }
    on_interrupt();
    p.count.fetch_sub(1);
  }
}

}  // namespace

bool route_console_interrupts(void (*on_interrupt)()) {
  // Ctrl+C is passed to handlers only while the process has not chosen to ignore it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) return false;
  // An event that comes first waits, counted, for the watcher.
  std::thread(watch_for_interrupts, on_interrupt).detach();
  return true;
}

bool console_interrupt_pending() { return pending().count.load() > 0; }

}  // namespace zelvo
