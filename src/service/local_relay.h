// The relay engine of one serve process: exchanges wait in memory. It goes with the SQLite
// database, which one serve process uses at a time.
#pragma once

#include <memory>

#include "service/relay.h"

namespace zelvo {

std::unique_ptr<Relay> make_local_relay(RelayTiming timing);

}  // namespace zelvo
