#include "common/console_interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

namespace zelvo {

namespace {

sigset_t interrupt_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  return signals;
}

// The handler runs while the signal is still pending and only then is the signal taken, so
// at every moment after a SIGINT is sent it is either pending or already handled.
void watch_for_interrupts(int signal_fd, void (*on_interrupt)()) {
  for (;;) {
    pollfd ready{signal_fd, POLLIN, 0};
    if (poll(&ready, 1, -1) != 1) continue;
    on_interrupt();
    signalfd_siginfo taken;
    ssize_t ignored = read(signal_fd, &taken, sizeof taken);
    (void)ignored;
  }
}

}  // namespace

bool route_console_interrupts(void (*on_interrupt)()) {
  sigset_t signals = interrupt_signals();
  int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) return false;
  // Threads inherit the mask, so every later thread leaves SIGINT to the watcher.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(watch_for_interrupts, signal_fd, on_interrupt).detach();
  return true;
}

bool console_interrupt_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
}

}  // namespace zelvo
