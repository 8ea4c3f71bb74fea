/*
 * Puts the device API, the relay and the account pages behind one HTTP handler.
 * make_service_server raises the body limit, constructs the server and only then fills in the
 * pages, whose origin and hosts depend on the port the server got. A request goes to the first
 * part that claims its path, with the pages last. Handler answers and the core's refusals both
 * pass through protected_answer.
 */
#include "service/routes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>
#include <vector>

#include "service/account_pages.h"
#include "service/api_support.h"
#include "service/device_api.h"
#include "service/relay_api.h"

namespace zelvo {

namespace {

// Sent on every answer, the core's own refusals included: nothing is cached, sniffed, framed,
// or loaded from anywhere but this origin.
const std::vector<HttpHeader> PROTECTIVE_HEADERS = {
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'self'"},
};

// The sizes are compared first, so std::equal cannot read past the end of b. tolower is undefined
// for negative values other than EOF, hence the casts.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A header the answer already carries is kept, whatever its value, so a part can set its own
// Cache-Control; only absent ones are added.
HttpResponse protected_answer(HttpResponse response) {
  for (const HttpHeader& header : PROTECTIVE_HEADERS) {
    const bool present = std::any_of(response.headers.begin(), response.headers.end(),
                                     [&](const HttpHeader& h) { return same_name(h.name, header.name); });
    if (!present) response.headers.push_back(header);
  }
  return response;
}

std::int64_t system_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The host part of an origin ("https://example.org:8443" gives "example.org:8443").
std::string origin_host(const std::string& origin) {
  const auto scheme_end = origin.find("://");
  std::string host = scheme_end == std::string::npos ? origin : origin.substr(scheme_end + 3);
  return host.substr(0, host.find('/'));
}

class ServiceRoutes {
 public:
  ServiceRoutes(ServiceStore& store, Relay& relay, std::function<std::int64_t()> now, RelayTiming relay_timing,
                RelayPendingBounds relay_pending)
      : devices_(store, now), relay_(store, relay, relay_timing, relay_pending) {}

  // Has to run before a request falls through to the pages, since pages_ is null until then.
  void serve_pages(std::unique_ptr<AccountPages> pages) { pages_ = std::move(pages); }

  HttpResponse handle(HttpRequest& request) {
    // Without a '?', find gives npos and substr keeps the whole target.
    const std::string path = request.target().substr(0, request.target().find('?'));
    if (devices_.serves(path)) return protected_answer(devices_.handle(request));
    if (relay_.serves(path)) return protected_answer(relay_.handle(request));
    // Keeps an unknown API path from falling through to the pages.
    if (path.starts_with("/api/")) return protected_answer(detail_answer(404, "Not found"));
    return protected_answer(pages_->handle(request));
  }

 private:
  DeviceApi devices_;
  RelayApi relay_;
  std::unique_ptr<AccountPages> pages_;
};

}  // namespace

std::string listen_origin(bool tls, const std::string& host, std::uint16_t port) {
  return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port);
}

std::unique_ptr<HttpServer> make_service_server(ServiceStore& store, Relay& relay, ServiceServerOptions options) {
  options.server.methods = {"GET", "POST"};
  options.server.refusal = [](const RefusedHead& refused) { return protected_answer(refused_head_answer(refused)); };
  // The core charges a body until its request is answered, and a relay request waits for its
  // answer: the relay's own bounds must decide, with room beside them for every other body.
  HttpServerLimits& limits = options.server.limits;
  // With a relay total of 100, 10 connections and a MAX_REQUEST_BODY of 5, the floor is 150: a
  // limit of 120 rises to 150, one of 200 stays.
  limits.max_body_bytes =
      std::max(limits.max_body_bytes, options.relay_pending.total + limits.max_connections * MAX_REQUEST_BODY);
  auto now = options.now ? std::move(options.now) : system_now;
  // Shared, because the handler below keeps the routes alive with the server while this function
  // still has to add the pages.
  auto routes = std::make_shared<ServiceRoutes>(store, relay, now, options.relay_timing, options.relay_pending);
  auto server =
      std::make_unique<HttpServer>(options.server, [routes](HttpRequest& request) { return routes->handle(request); });
  // The pages need the address the server is bound to, for their origin and Host check.
  const bool tls = options.server.certfile || options.server.cert_pem;
  const std::string listening = listen_origin(tls, options.server.host, server->port());
  AccountPagesOptions pages;
  pages.origin = options.origin.value_or(listening);
  while (pages.origin.ends_with('/')) pages.origin.pop_back();
  // Holds both the public host and the listen address; without an origin option the two are the
  // same.
  pages.hosts = {origin_host(pages.origin), origin_host(listening)};
  pages.open_signup = options.open_signup;
  pages.secure_cookies = tls;
  pages.now = now;
  routes->serve_pages(std::make_unique<AccountPages>(store, std::move(pages)));
  return server;
}

}  // namespace zelvo
