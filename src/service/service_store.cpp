#include "service/service_store.h"

#include <string_view>

#include "common/errors.h"
#include "common/utf8.h"
#include "service/local_relay.h"
#include "service/postgres_relay.h"
#include "service/postgres_store.h"
#include "service/relay.h"
#include "service/sqlite_store.h"

namespace zelvo {

namespace {

// libpq's own URI forms; the whole URL goes to libpq as it is.
bool is_postgres_url(const std::string& url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

}  // namespace

std::unique_ptr<ServiceStore> open_service_store(const std::string& url) {
  constexpr std::string_view SQLITE_SCHEME = "sqlite:";
  if (url.starts_with(SQLITE_SCHEME) && url.size() > SQLITE_SCHEME.size()) {
    return open_sqlite_service_store(url.substr(SQLITE_SCHEME.size()));
  }
  if (is_postgres_url(url)) return open_postgres_service_store(url);
  // A URL of another form may still hold a password; only its scheme is named.
  if (url.starts_with("postgres")) throw InvalidInput("Unsupported database URL: use postgresql://...");
  throw InvalidInput("Unsupported database URL: " + valid_utf8(url));
}

std::unique_ptr<Relay> open_relay(const std::string& url, ServiceStore&, RelayTiming timing) {
  if (is_postgres_url(url)) return make_postgres_relay(url, timing);
  return make_local_relay(timing);
}

}  // namespace zelvo
