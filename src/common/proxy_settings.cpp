/*
 * Settles on one proxy for update traffic. A non-empty proxy variable wins outright; without one,
 * user_internet_proxy is asked, and when that has nothing either the result is empty settings. The
 * two sources are not mixed, so no_proxy in the environment has no effect on a proxy that came
 * from the user's Internet settings.
 */
#include "common/proxy_settings.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace zelvo {
namespace {

// A variable set to nothing counts as unset, so an empty https_proxy falls through to the next
// name.
std::optional<std::string> first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

// Trims spaces around each part and drops blank ones: "a; ;b" gives "a" and "b".
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    std::string part(text.substr(start, end - start));
    const auto first = part.find_first_not_of(' ');
    const auto last = part.find_last_not_of(' ');
    if (first != std::string::npos) parts.push_back(part.substr(first, last - first + 1));
    start = end + 1;
  }
  return parts;
}

std::string with_scheme(const std::string& server) {
  if (server.empty() || server.find("://") != std::string::npos) return server;
  return "http://" + server;
}

// Order does not matter: "http=a:80;https=b:81" gives "b:81". A list with neither scheme, such as
// "socks=c:1", gives an empty string.
std::string server_for_https(const std::string& servers) {
  if (servers.find('=') == std::string::npos) return servers;
  std::string http;
  for (const std::string& entry : split(servers, ';')) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string scheme = entry.substr(0, equals);
    if (scheme == "https") return entry.substr(equals + 1);
    if (scheme == "http") http = entry.substr(equals + 1);
  }
  return http;
}

}  // namespace

std::optional<ProxySettings> proxy_from_environment() {
  std::optional<std::string> proxy = first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!proxy) return std::nullopt;
  return ProxySettings{*proxy, first_set({"no_proxy", "NO_PROXY"}).value_or("")};
}

ProxySettings proxy_from_internet_settings(const std::string& servers, const std::string& exceptions) {
  ProxySettings settings;
  settings.proxy = with_scheme(server_for_https(servers));
  for (const std::string& host : split(exceptions, ';')) {
    if (host == "<local>") continue;
    if (!settings.no_proxy.empty()) settings.no_proxy += ",";
    settings.no_proxy += host;
  }
  return settings;
}

ProxySettings update_proxy_settings() {
  if (std::optional<ProxySettings> settings = proxy_from_environment()) return *settings;
  return user_internet_proxy().value_or(ProxySettings{});
}

}  // namespace zelvo
