#include "service/service_store.h"

#include <string_view>

#include "common/errors.h"
#include "common/utf8.h"
#include "service/local_relay.h"
#include "service/relay.h"
#include "service/sqlite_store.h"

namespace zelvo {

std::unique_ptr<ServiceStore> open_service_store(const std::string& url) {
  constexpr std::string_view SQLITE_SCHEME = "sqlite:";
  if (url.starts_with(SQLITE_SCHEME) && url.size() > SQLITE_SCHEME.size()) {
    return open_sqlite_service_store(url.substr(SQLITE_SCHEME.size()));
  }
  // Not built yet: the engine for operators who share one database between machines.
  if (url.starts_with("postgresql:") || url.starts_with("postgres:")) {
    throw InvalidInput("PostgreSQL support is not built yet");
  }
  throw InvalidInput("Unsupported database URL: " + valid_utf8(url));
}

std::unique_ptr<Relay> open_relay(const std::string&, ServiceStore&, RelayTiming timing) {
  return make_local_relay(timing);
}

}  // namespace zelvo
