#include "common/proxy_settings.h"

namespace zelvo {

// Other systems keep proxies in the environment only.
std::optional<ProxySettings> user_internet_proxy(const std::string&) { return std::nullopt; }

}  // namespace zelvo
