// Placeholder until the relay routes land.
#include "service/relay_api.h"

#include "service/api_support.h"

namespace zelvo {

class RelayApi::Impl {};

RelayApi::RelayApi(ServiceStore&, Relay&) : impl_(std::make_unique<Impl>()) {}
RelayApi::~RelayApi() = default;
bool RelayApi::serves(const std::string& path) const { return path.starts_with("/api/relay/"); }
HttpResponse RelayApi::handle(HttpRequest&) { return detail_answer(501, "The relay is not available yet"); }

}  // namespace zelvo
