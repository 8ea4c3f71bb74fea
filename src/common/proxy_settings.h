// The proxy that update traffic uses: the proxy environment variables when set, otherwise the
// Windows user's Internet settings. Peer and membership traffic never asks for it.
#pragma once

#include <optional>
#include <string>

namespace zelvo {

// proxy is a URL such as "http://proxy.example:8080"; no_proxy a comma-separated list of
// host names or suffixes that go direct. An empty proxy means a direct connection.
struct ProxySettings {
  std::string proxy;
  std::string no_proxy;
  bool operator==(const ProxySettings&) const = default;
};

// Where Windows keeps the current user's Internet settings.
inline constexpr char INTERNET_SETTINGS_KEY[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

ProxySettings update_proxy_settings();

// https_proxy, then HTTPS_PROXY, all_proxy, ALL_PROXY; no_proxy or NO_PROXY beside it.
std::optional<ProxySettings> proxy_from_environment();
// The enabled proxy under the current user's registry key (ProxyEnable, ProxyServer and
// ProxyOverride); nullopt when none is enabled, and always on systems without that registry.
std::optional<ProxySettings> user_internet_proxy(const std::string& key = INTERNET_SETTINGS_KEY);
// The registry's forms in the settings' terms: a server list is either one "host:port" for
// every scheme or "scheme=host:port" entries split by semicolons (the https one is taken, else
// the http one); exceptions are split by semicolons, and "<local>" is dropped since it has
// no equivalent in a host list.
ProxySettings proxy_from_internet_settings(const std::string& servers, const std::string& exceptions);

}  // namespace zelvo
