// The device API: enrolment, heartbeats, the peer list and the authorisation of signed peer
// requests, each a POST of a JSON object.
#pragma once

#include <cstddef>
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

class DeviceApi {
 public:
  DeviceApi(ServiceStore& store, std::function<std::int64_t()> now);
  ~DeviceApi();
  bool serves(const std::string& path) const;
  HttpResponse handle(HttpRequest& request);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo
