// Stopping long work. Each operation takes a std::stop_token of its own and polls it at
// safe points, unwinding with Interrupted so that every server and folder it owns is cleaned
// up on the way out; one job can thus be stopped while others in the process go on. Ctrl+C
// for a console run is one source of such stops: the command line installs the handler once,
// before any thread starts, and ties it to a stop source with OnInterrupt. Blocking loops
// (a serving server) register an action that ends them the same way.
#pragma once

#include <exception>
#include <functional>
#include <stop_token>

namespace zelvo {

// Not an error: the user asked to stop. The console ends quietly, with status 130 for a
// one-shot command and 0 for one that serves until it is stopped.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Routes Ctrl+C to a watcher thread instead of ending the process. Call from main first.
void install_interrupt_handler();
// Whether the user has pressed Ctrl+C; only the command line's boundary asks.
bool interrupt_requested();

// Throws Interrupted once a stop has been requested on the operation's token.
void throw_if_stopped(const std::stop_token& stop);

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

// A stop source that Ctrl+C requests while the object lives: how a console run hands the
// user's interrupt to the operation it starts.
class StopOnInterrupt {
 public:
  StopOnInterrupt() : on_interrupt_([this] { source_.request_stop(); }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;  // declared first: it must outlive the action that uses it
  OnInterrupt on_interrupt_;
};

}  // namespace zelvo
