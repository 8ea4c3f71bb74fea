#include "common/interrupt.h"

#include <atomic>
#include <map>
#include <mutex>

#include "common/console_interrupt.h"

namespace zelvo {

namespace {

// Never destroyed: the watcher thread may still use it while the process exits.
struct InterruptState {
  std::atomic<bool> requested{false};
  std::mutex mutex;  // guards actions; held while they run
  std::map<int, std::function<void()>> actions;
  int next_slot = 0;
};

InterruptState& state() {
  static InterruptState* instance = new InterruptState;
  return *instance;
}

void deliver_interrupt() {
  InterruptState& s = state();
  s.requested = true;
  std::lock_guard lock(s.mutex);
  for (auto& [slot, action] : s.actions) action();
}

}  // namespace

void install_interrupt_handler() {
  static std::once_flag installed;
  // Without a route, Ctrl+C ends the process the default way.
  std::call_once(installed, [] { route_console_interrupts(deliver_interrupt); });
}

// Pending first: once the interrupt is no longer pending, the flag is already set.
bool interrupt_requested() {
  return console_interrupt_pending() || state().requested.load();
}

void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Interrupted();
}

OnInterrupt::OnInterrupt(std::function<void()> action) : slot_(-1) {
  InterruptState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.requested) {
    action();
    return;
  }
  slot_ = s.next_slot++;
  s.actions.emplace(slot_, std::move(action));
}

// Waits for a running action to end, so the action never outlives what it refers to.
OnInterrupt::~OnInterrupt() {
  if (slot_ < 0) return;
  InterruptState& s = state();
  std::lock_guard lock(s.mutex);
  s.actions.erase(slot_);
}

}  // namespace zelvo
