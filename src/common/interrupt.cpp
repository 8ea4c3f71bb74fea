#include "common/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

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
  s.requested = true;
  std::lock_guard lock(s.mutex);
  for (auto& [slot, action] : s.actions) action();
}

// The flag is set while the signal is still pending and only then is the signal taken, so
// at every moment after a SIGINT is sent it is either pending or already flagged.
void watch_for_interrupts(int signal_fd) {
  for (;;) {
    pollfd ready{signal_fd, POLLIN, 0};
    if (poll(&ready, 1, -1) != 1) continue;
    deliver_interrupt();
    signalfd_siginfo taken;
    ssize_t ignored = read(signal_fd, &taken, sizeof taken);
    (void)ignored;
  }
}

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
    int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) return;  // Ctrl+C then ends the process the default way
    // Threads inherit the mask, so every later thread leaves SIGINT to the watcher.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(watch_for_interrupts, signal_fd).detach();
  });
}

// Pending first: once the signal is no longer pending, the flag is already set.
bool interrupt_requested() {
  return interrupt_pending() || state().requested.load();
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
