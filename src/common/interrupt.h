// Ctrl+C for a console run. The command line installs the handler once, before any thread
// starts; long operations poll for the request at safe points and unwind with Interrupted,
// so every server and folder they own is cleaned up on the way out. Blocking loops (a
// serving server) register an action that ends them.
#pragma once

#include <exception>
#include <functional>

namespace zelvo {

// Not an error: the user asked to stop. The console ends quietly with status 0.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Routes SIGINT to a watcher thread instead of killing the process. Call from main first.
void install_interrupt_handler();
bool interrupt_requested();
// Throws Interrupted once the user has asked to stop.
void throw_if_interrupted();

// Runs action on the watcher thread when an interrupt arrives (at once if one already
// has) while the object lives.
class OnInterrupt {
 public:
  explicit OnInterrupt(std::function<void()> action);
  ~OnInterrupt();
  OnInterrupt(const OnInterrupt&) = delete;
  OnInterrupt& operator=(const OnInterrupt&) = delete;

 private:
  int slot_;
};

}  // namespace zelvo
