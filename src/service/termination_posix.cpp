#include "service/termination.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace zelvo {

namespace {

sigset_t termination_signal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

// SIGTERM is handed on as a SIGINT to the process's interrupt watcher. SIGINT is blocked here
// too, so that neither signal can reach a thread that would die of it.
void route_termination_as_interrupt() {
  sigset_t signals = termination_signal();
  sigset_t both = signals;
  sigaddset(&both, SIGINT);
  pthread_sigmask(SIG_BLOCK, &both, nullptr);
  std::thread([signals] {
    for (;;) {
      int taken = 0;
      if (sigwait(&signals, &taken) == 0) kill(getpid(), SIGINT);
    }
  }).detach();
}

}  // namespace zelvo
