/*
 * Answers requests for a small fixed set of paths: the embedded page, stylesheet and script, and
 * the demonstration's status as JSON. serve() builds a server whose handler first compares the
 * Host header with the bound port and only then routes by target. The handler holds a reference to
 * the demonstration and a share of the port value, which is filled in after binding. Refused and
 * unknown requests get a small HTML error page.
 */
#include "demo/dashboard.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/embedded_asset.h"
#include "common/errors.h"
#include "common/json.h"
#include "demo/demo.h"

// The dashboard's files, compiled in by the build.
ZELVO_EMBEDDED_ASSET(dashboard_html);
ZELVO_EMBEDDED_ASSET(dashboard_js);
ZELVO_EMBEDDED_ASSET(base_css);

namespace zelvo {

namespace {

// The browser blocks inline scripts and styles under this policy, so the page must keep them in
// /app.js and /style.css. frame-ancestors and base-uri do not fall back to default-src and have to
// be named.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'";

HttpResponse document(std::string_view content_type, Bytes body) {
  HttpResponse response;
  response.headers = {
      {"Content-Type", std::string(content_type)},
      {"Content-Length", std::to_string(body.size())},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY)},
  };
  // Moved last, because the length header above is taken from body.
  response.body = std::move(body);
  return response;
}

// A short page that names the status, as every refused request gets it.
HttpResponse error_page(int status, std::string_view reason) {
  // The title enters the markup without escaping, so reason must be fixed text, as both callers
  // pass.
  const std::string title = std::to_string(status) + " " + std::string(reason);
  HttpResponse response;
  response.status = status;
  response.body = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                  title + "</title></head><body><h1>" + title + "</h1></body></html>\n";
  response.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Length", std::to_string(response.body.size())},
  };
  return response;
}

// Case matters: these are the only spellings the page's own address produces.
bool names_this_server(const HttpRequest& request, std::uint16_t port) {
  const std::optional<std::string> host = request.header("Host");
  if (!host) return false;
  const std::string suffix = ":" + std::to_string(port);
  return *host == "127.0.0.1" + suffix || *host == "localhost" + suffix;
}

HttpResponse route(const Demo& demo, const std::string& target) {
  if (target == "/") {
    return document("text/html; charset=utf-8", embedded_text(dashboard_html, dashboard_html_size));
  }
  if (target == "/style.css") return document("text/css", embedded_text(base_css, base_css_size));
  if (target == "/app.js") {
    return document("text/javascript", embedded_text(dashboard_js, dashboard_js_size));
  }
  if (target == "/api/status") {
    return document("application/json", write_json(demo.status(), JsonForm::wire));
  }
  return error_page(404, "Not Found");
}

}  // namespace

std::unique_ptr<HttpServer> serve(const Demo& demo, std::uint16_t port) {
  if (!demo.report()) throw StateError("The demonstration has not run yet");
  HttpServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.methods = {"GET"};
  // The handler learns the bound port only after binding; no request is served before then.
  auto bound_port = std::make_shared<std::uint16_t>(0);
  // The handler outlives this function inside the server, so it shares ownership of the port
  // value; a reference to a local would dangle.
  auto handler = [&demo, bound_port](HttpRequest& request) -> HttpResponse {
    if (!names_this_server(request, *bound_port)) return error_page(403, "Forbidden");
    return route(demo, request.target());
  };
  auto server = std::make_unique<HttpServer>(options, std::move(handler));
  *bound_port = server->port();
  return server;
}

}  // namespace zelvo
