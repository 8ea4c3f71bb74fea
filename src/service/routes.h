// The membership service on the one HTTP server core: the device API, the relay and the
// account pages. Every answer carries the same protective headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http_server.h"
#include "service/device_api.h"
#include "service/relay.h"
#include "service/relay_api.h"
#include "service/service_store.h"

namespace zelvo {

struct ServiceServerOptions {
  HttpServerOptions server;  // address, port, TLS and limits; methods are set by the service
  // The clock, in seconds since the Unix epoch; tests may pin it.
  std::function<std::int64_t()> now;
  // The public origin written into pages; unset, the listen address's.
  std::optional<std::string> origin;
  bool open_signup = false;
  RelayTiming relay_timing{};  // the waits of the relay's routes; the engine has its own copy
  RelayPendingBounds relay_pending{};
};

// The origin of a server listening on host and port, with or without TLS.
std::string listen_origin(bool tls, const std::string& host, std::uint16_t port);

// A server for the store and relay, bound and listening, not yet serving. Both must outlive it.
std::unique_ptr<HttpServer> make_service_server(ServiceStore& store, Relay& relay, ServiceServerOptions options);

}  // namespace zelvo
