#include "common/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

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

sigset_t interrupt_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  return signals;
}

void deliver_interrupt() {
  InterruptState& s = state();
  // Set before the lock, so a failing operation sees the request as soon as possible.
  s.requested = true;
  std::lock_guard lock(s.mutex);
  for (auto& [slot, action] : s.actions) action();
}

void watch_for_interrupts(sigset_t signals) {
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) == 0 && signal_number == SIGINT) deliver_interrupt();
  }
}

// A SIGINT that arrived but that the watcher has not taken yet counts as requested.
bool interrupt_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
}

}  // namespace

void install_interrupt_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    sigset_t signals = interrupt_signals();
    // Threads inherit the mask, so every later thread leaves SIGINT to the watcher.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(watch_for_interrupts, signals).detach();
  });
}

bool interrupt_requested() {
  return state().requested.load() || interrupt_pending();
}

void throw_if_interrupted() {
  if (interrupt_requested()) throw Interrupted();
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
