#include "service/termination.h"

namespace zelvo {

// Windows has no SIGTERM: Ctrl+C and Ctrl+Break reach the interrupt handler already. Stopping
// the service as a Windows service is not provided.
void route_termination_as_interrupt() {}

}  // namespace zelvo
