// The relay's three calls: a sender's request, held until the target answers; the target's
// poll, held until an exchange arrives for it; and the target's respond. Relay bodies may be
// up to RELAY_BODY_LIMIT bytes, and what they hold in memory is bounded per target and in all.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/http_server.h"
#include "service/relay.h"
#include "service/service_store.h"

namespace zelvo {

// What relay requests and responses may hold in memory while they are pending: per device,
// the requests to it and its answers each, and all of them together. A call beyond a bound
// is answered 503, before its body is read (but for a request's target, which its body names).
struct RelayPendingBounds {
  std::size_t per_target = RELAY_PENDING_PER_TARGET;
  std::size_t total = RELAY_PENDING_TOTAL;
};

class RelayApi {
 public:
  RelayApi(ServiceStore& store, Relay& relay);
  RelayApi(ServiceStore& store, Relay& relay, RelayTiming timing, RelayPendingBounds bounds);
  ~RelayApi();
  bool serves(const std::string& path) const;
  HttpResponse handle(HttpRequest& request);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo
