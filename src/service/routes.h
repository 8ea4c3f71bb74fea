// The device API of the membership service on the one HTTP server core: enrolment,
// heartbeats, the peer list and the authorisation of signed peer requests. Every answer is
// JSON; a refusal is an error status with a "detail" for the person who sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/http_server.h"
#include "service/service_store.h"

namespace zelvo {

// Accepted difference between a proof's timestamp and the service's clock, and how long a
// (sender, nonce) pair is remembered: longer than the window, so no replay falls outside both.
inline constexpr std::int64_t PROOF_WINDOW_SECONDS = 300;
inline constexpr std::int64_t NONCE_MEMORY_SECONDS = 2 * PROOF_WINDOW_SECONDS;
inline constexpr std::int64_t PEER_FRESHNESS_SECONDS = 14 * 24 * 3600;
inline constexpr std::size_t MOST_PEERS = 32;

struct ServiceServerOptions {
  HttpServerOptions server;  // address, port, TLS and limits; methods are set by the service
  // The clock, in seconds since the Unix epoch; tests may pin it.
  std::function<std::int64_t()> now;
};

// A server for the store, bound and listening, not yet serving. The store must outlive it.
std::unique_ptr<HttpServer> make_service_server(ServiceStore& store, ServiceServerOptions options);

}  // namespace zelvo
