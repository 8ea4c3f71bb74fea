#include "agent/control.h"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/crypto.h"
#include "common/embedded_asset.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/utf8.h"

// The panel's documents, compiled in from src/agent/web and src/demo/web.
ZELVO_EMBEDDED_ASSET(index_html);
ZELVO_EMBEDDED_ASSET(base_css);
ZELVO_EMBEDDED_ASSET(panel_css);
ZELVO_EMBEDDED_ASSET(app_js);

namespace zelvo {

namespace {

constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{10000};
constexpr std::int64_t MAX_REQUEST_BODY = 65536;
constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view API_PREFIX = "/api/";
// With 'self' as the default source, inline scripts and styles do not run, so the page must take
// them from /app.js and /style.css. The other directives, apart from object-src, do not fall back
// to default-src and have to be spelled out.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'";

// A fixed document of the panel, served without a token.
struct Document {
  // Both views must point at storage that outlives the document, such as string literals; only the
  // body is owned.
  std::string_view path;
  std::string_view content_type;
  Bytes body;
};

// The two style sheets are joined with the base first, so a panel rule of equal specificity
// overrides a base rule.
std::vector<Document> panel_documents() {
  return {
      {"/", "text/html; charset=utf-8", embedded_text(index_html, index_html_size)},
      {"/style.css", "text/css",
       embedded_text(base_css, base_css_size) + embedded_text(panel_css, panel_css_size)},
      {"/app.js", "text/javascript", embedded_text(app_js, app_js_size)},
  };
}

// The HTTP date of now, e.g. "Sun, 06 Nov 1994 08:49:37 GMT", from the calendar alone.
std::string http_date() {
  using namespace std::chrono;
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Subtracting the midnight of the same UTC day leaves the time of day: 08:49:37 is 31777
  // seconds, which hh_mm_ss splits into 8, 49 and 37.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  // The text takes 29 characters and a terminator for a four-digit year.
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                DAYS[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                MONTHS[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Every answer, errors included, gets the same headers; no-store keeps the status and the recovery
// kit out of caches. The length is taken before the body is moved away.
HttpResponse answer(int status, std::string_view content_type, Bytes body) {
  HttpResponse response;
  response.status = status;
  response.headers = {
      {"Server", "ZelvoBackup/" + std::string(PROGRAM_VERSION)},
      {"Date", http_date()},
      {"Content-Type", std::string(content_type)},
      {"Content-Length", std::to_string(body.size())},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY)},
  };
  response.body = std::move(body);
  return response;
}

HttpResponse json_answer(int status, const Json& value) {
  return answer(status, JSON_TYPE, write_json(value, JsonForm::wire));
}

// Messages may quote what the client sent, which need not be UTF-8; the answer is always written.
HttpResponse error_answer(int status, std::string_view message) {
  return json_answer(status, Json{{"error", valid_utf8(message)}});
}

HttpResponse accepted() { return json_answer(200, Json{{"accepted", true}}); }

HttpResponse not_found() { return error_answer(404, "Not found"); }

// A failure this server does not answer: it is reported, and the connection ends unanswered.
[[noreturn]] void report_and_drop(const std::exception& error) {
  const auto* kinded = dynamic_cast<const Error*>(&error);
  std::cerr << "Zelvo Backup: control request failed: " << (kinded ? kinded->kind() : "Error")
            << ": " << error.what() << std::endl;
  // Rethrows the exception being handled with its own type, so this may be called only from inside
  // a catch block.
  throw;
}

// A missing header counts as "0"; text that is not a decimal integer is refused, and a number
// too large for 64 bits becomes the largest value, which no size admits. The server core's
// parser already answers most malformed lengths with its own 400; this holds for the rest.
std::int64_t content_length(const HttpRequest& request) {
  const std::string text = request.header("Content-Length").value_or("0");
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) {
    throw InvalidInput("Content-Length is not an integer: '" + text + "'");
  }
  // On overflow from_chars still moves past all the digits, so 99999999999999999999 passes the
  // syntax check above and is then refused for its size, not as a non-integer.
  if (error == std::errc::result_out_of_range) return text.front() == '-' ? INT64_MIN : INT64_MAX;
  return value;
}

// The request body as a JSON object, checked in a fixed order; each refusal is InvalidInput.
Json json_object_body(HttpRequest& request) {
  // The match is exact: a missing type or one with a charset parameter is refused.
  // Transfer-Encoding is refused because the body is read by Content-Length alone.
  if (request.header("Content-Type") != JSON_TYPE || request.header("Transfer-Encoding")) {
    throw InvalidInput("Use a JSON request");
  }
  const std::int64_t length = content_length(request);
  // Checked before any body is read; 65536 passes and 65537 does not. Zero is refused too, so an
  // operation without arguments still needs a body such as {}.
  if (length <= 0 || length > MAX_REQUEST_BODY) throw InvalidInput("Invalid request size");
  auto body = request.read_body(static_cast<std::size_t>(length));
  if (!body) throw InvalidInput("The request body did not arrive in time");
  Json value = parse_json(*body);
  if (!value.is_object()) throw InvalidInput("Expected a JSON object");
  return value;
}

bool is_job_route(std::string_view path) {
  return path == "/api/backup" || path == "/api/restore" || path == "/api/verify" ||
         path == "/api/refresh";
}

// The body has already been parsed here, so an unknown path with a bad body gets 400 rather than
// 404.
HttpResponse dispatch_post(Agent& agent, const std::string& path, const Json& body) {
  if (path == "/api/settings") {
    agent.settings(body);
    return accepted();
  }
  if (path == "/api/recovery-kit") return json_answer(200, agent.recovery_kit());
  if (path == "/api/confirm-recovery") {
    agent.confirm_recovery();
    return accepted();
  }
  if (is_job_route(path)) {
    // Dropping the five characters of the prefix turns "/api/backup" into the operation "backup".
    // The answer means the job was started, not that it finished.
    agent.submit(path.substr(API_PREFIX.size()), body);
    return accepted();
  }
  // A capability the agent does not offer falls through to 404, so its StateError is not reached.
  if (path == "/api/enrol" && agent.offers_enrol()) {
    agent.enrol(body);
    return accepted();
  }
  if (path == "/api/import-recovery" && agent.offers_import_recovery()) {
    agent.import_recovery(body);
    return accepted();
  }
  if (path == "/api/check-update" && agent.offers_update_exit()) {
    agent.request_update_check();
    return accepted();
  }
  return not_found();
}

// Reading the body inside the try lets its refusals become 400 as well. The general handler must
// stay last, since the first matching one wins.
HttpResponse handle_post(Agent& agent, HttpRequest& request) {
  try {
    return dispatch_post(agent, request.target(), json_object_body(request));
  } catch (const InvalidInput& error) {
    return error_answer(400, error.what());
  } catch (const MissingField& error) {
    return error_answer(400, error.what());
  } catch (const IoError& error) {
    return error_answer(400, error.what());
  } catch (const std::exception& error) {
    report_and_drop(error);
  }
}

HttpResponse status_answer(Agent& agent) {
  try {
    return json_answer(200, agent.summary());
  } catch (const std::exception& error) {
    report_and_drop(error);
  }
}

// What the server core answers itself, with this server's headers: a body framed both ways is
// refused as the body checks refuse any other transfer coding.
HttpResponse refused_head_answer(const RefusedHead& refused) {
  switch (refused.reason) {
    case HeadRefusal::conflicting_framing: return error_answer(refused.status, "Use a JSON request");
    case HeadRefusal::unparseable: return error_answer(refused.status, "Malformed request");
    case HeadRefusal::too_large: return error_answer(refused.status, "Request header is too large");
    case HeadRefusal::method_not_allowed: return error_answer(refused.status, "Method not supported");
  }
  return error_answer(refused.status, "Malformed request");
}

// Everything a request is checked against and served from; it never changes while serving.
struct ControlSite {
  Agent& agent;
  std::string expected_host;
  std::string expected_origin;
  std::string expected_authorization;
  std::vector<Document> documents = panel_documents();

  HttpResponse handle(HttpRequest& request) const {
    // Only the literal address and port match, so "localhost" is refused, as is a foreign host
    // name that resolves to this machine.
    if (request.header("Host") != expected_host) return error_answer(403, "Invalid host");
    const std::string origin = request.header("Origin").value_or("");
    // An absent origin is let through, because browsers omit it on ordinary page loads.
    if (!origin.empty() && origin != expected_origin) return error_answer(403, "Invalid origin");
    const std::string& target = request.target();
    const bool is_post = request.method() == "POST";
    // The panel's documents must load before the page can present a token, so only a GET outside
    // the prefix is exempt; a POST needs one whatever its path.
    if ((is_post || target.starts_with(API_PREFIX)) && !bears_token(request)) {
      return error_answer(401, "Unauthorized");
    }
    if (is_post) return handle_post(agent, request);
    if (target == "/api/status") return status_answer(agent);
    return serve_document(target);
  }

  bool bears_token(const HttpRequest& request) const {
    // The time taken does not show how much of a guess matched. A missing header compares as empty
    // text.
    return constant_time_equal(request.header("Authorization").value_or(""), expected_authorization);
  }

  HttpResponse serve_document(const std::string& target) const {
    for (const auto& document : documents) {
      if (document.path == target) return answer(200, document.content_type, document.body);
    }
    return not_found();
  }
};

}  // namespace

std::unique_ptr<HttpServer> make_control(Agent& agent, std::uint16_t port) {
  HttpServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.timeout = CONNECTION_TIMEOUT;
  options.methods = {"GET", "POST"};
  // A silent client, or a body that stops short, is cut off when the per-read timeout would be.
  options.limits.header_timeout = CONNECTION_TIMEOUT;
  options.limits.body_timeout = CONNECTION_TIMEOUT;
  options.refusal = refused_head_answer;
  auto site = std::make_shared<ControlSite>(ControlSite{agent, {}, {}, {}});
  auto server = std::make_unique<HttpServer>(
      options, [site](HttpRequest& request) { return site->handle(request); });
  // The actual port is known only once bound; serving has not begun, so no request sees these unset.
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  site->expected_host = host;
  site->expected_origin = "http://" + host;
  site->expected_authorization = "Bearer " + agent.control_token();
  return server;
}

}  // namespace zelvo
