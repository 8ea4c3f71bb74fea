// The relay engine of a PostgreSQL database: exchanges live in the database, so a requester
// connected to one serve process reaches a target polling another, on any computer. Waiting
// sides sleep until LISTEN/NOTIFY on the relay's one listening connection wakes them (no timer
// looks at the database), and times come from the database's clock, which every process shares.
#pragma once

#include <memory>
#include <string>

#include "service/relay.h"

namespace zelvo {

// Creates the schema when the database has none yet; IoError when it cannot connect.
std::unique_ptr<Relay> make_postgres_relay(const std::string& url, RelayTiming timing);

}  // namespace zelvo
