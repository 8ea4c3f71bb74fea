#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/interrupt.h"
#include "common/memory.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the blocked SIGINT.
  zelvo::install_interrupt_handler();
  zelvo::keep_freed_buffers_for_reuse();
  int status = zelvo::run_console(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(nullptr);
  // Connection threads are detached and may still be running; ending without static
  // destructors keeps them from touching globals that are being torn down.
  std::_Exit(status);
}
