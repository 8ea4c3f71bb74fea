// The control server: the agent's panel page and its JSON API, on 127.0.0.1 only. Every
// request is admitted in three layers before anything else (the Host header naming this
// server, an Origin header when present naming this panel, and the profile's control token as
// a bearer token for every API route), and nothing is logged.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/agent.h"
#include "common/http_server.h"

namespace zelvo {

// Bound to 127.0.0.1 on port (0: any free port), not yet serving: the caller reads its port,
// runs serve() on a thread of its own, and later stops and closes it. The agent must outlive
// the server. A port that cannot be bound is an IoError (PortInUse, "Address already in use:
// 127.0.0.1:PORT", when another holds it). What the server core refuses before a route sees
// it is answered with this server's headers and a JSON error too.
std::unique_ptr<HttpServer> make_control(Agent& agent, std::uint16_t port = 0);

}  // namespace zelvo
