// The relay's three calls: a sender's request, held until the target answers; the target's
// poll, held until an exchange arrives for it; and the target's respond. Relay bodies may be
// up to RELAY_BODY_LIMIT bytes, and what they hold in memory is bounded per target and in all.
#pragma once

#include <memory>
#include <string>

#include "common/http_server.h"
#include "service/relay.h"
#include "service/service_store.h"

namespace zelvo {

class RelayApi {
 public:
  RelayApi(ServiceStore& store, Relay& relay);
  ~RelayApi();
  bool serves(const std::string& path) const;
  HttpResponse handle(HttpRequest& request);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo
