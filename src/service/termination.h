// How a service manager's stop request reaches the server: it ends the same clean way as
// Ctrl+C does.
#pragma once

namespace zelvo {

// Call before any thread starts, and before the interrupt handler is installed.
void route_termination_as_interrupt();

}  // namespace zelvo
