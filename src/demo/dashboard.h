// The demonstration's read-only dashboard: the page, its stylesheet and script, and the live
// demonstration status, on 127.0.0.1 only. It takes no input and changes nothing: GET is the
// only method, and a request must name this server's own loopback address and port in its
// Host header, so that a page of another site cannot read the status through a name that
// happens to resolve to this computer.
#pragma once

#include <cstdint>
#include <memory>

#include "common/http_server.h"

namespace zelvo {

class Demo;

// The dashboard server for a demonstration whose run has built its report (StateError
// otherwise), bound to 127.0.0.1 and port (0: any free port) and not yet serving: the caller
// reads its port, serves and closes it. The demonstration must outlive the server; the server
// calls only its status(), once for every status request.
std::unique_ptr<HttpServer> serve(const Demo& demo, std::uint16_t port = 0);

}  // namespace zelvo
