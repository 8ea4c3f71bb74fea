#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "service/service_command.h"
#include "service/termination.h"

int main(int argc, char** argv) {
  // Both before any other thread starts, so that every thread inherits the blocked signals.
  zelvo::route_termination_as_interrupt();
  zelvo::install_interrupt_handler();
  int status = zelvo::run_service_console(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(nullptr);
  // Connection threads are detached and may still be running; ending without static
  // destructors keeps them from touching globals that are being torn down.
  std::_Exit(status);
}
