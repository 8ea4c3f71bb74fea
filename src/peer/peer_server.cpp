#include "peer/peer_server.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"

namespace zelvo {

namespace {

constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view OCTET_TYPE = "application/octet-stream";
constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{10000};

// The length header is taken from the body before the body is moved into the response, so those
// two steps must keep their order.
HttpResponse answer(int status, std::string_view content_type, Bytes body = {}) {
  HttpResponse response;
  response.status = status;
  response.headers = {
      {"Content-Type", std::string(content_type)},
      {"Content-Length", std::to_string(body.size())},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
  };
  response.body = std::move(body);
  return response;
}

HttpResponse empty_answer(int status) { return answer(status, JSON_TYPE); }

HttpResponse unauthorized() {
  return answer(401, JSON_TYPE, write_json(Json{{"error", "Unauthorized"}}, JsonForm::compact));
}

// A missing header is compared as empty text, which cannot match because the expected text always
// starts with "Bearer ". The constant-time comparison keeps the answer's timing from showing how
// much of a guess was right.
bool bears_token(const HttpRequest& request, const Store& store) {
  std::string expected = "Bearer " + store.token();
  return constant_time_equal(request.header("Authorization").value_or(""), expected);
}

HttpResponse status_answer(const Store& store) {
  Json status{{"id", store.id()}, {"used", store.used()}, {"quota", store.quota()}};
  return answer(200, JSON_TYPE, write_json(status, JsonForm::wire));
}

HttpResponse catalogue_answer(const Store& store) {
  return answer(200, JSON_TYPE, write_json(Json(snapshot_names(store)), JsonForm::wire));
}

[[noreturn]] void refuse_oversized(const fs::path& file) {
  throw IoError("Stored file is larger than any object: " + file.string());
}

// The stored file whole, read straight into a buffer of its size: objects are read back after
// every upload, so growing a buffer block by block would cost a copy of each one. No object is
// larger than MAX_OBJECT, so a larger file (put there by something else) is refused unread.
Bytes read_object(const fs::path& file) {
  File handle = open_for_reading(file);
  const std::int64_t size = handle.size();
  if (size > MAX_OBJECT) refuse_oversized(file);
  Bytes content = handle.read_up_to(static_cast<std::size_t>(size));
  // A stored object never grows; a file that did is still read to its end, but never more
  // than one byte past the bound. The first probe is one byte, as the end is usually there.
  constexpr auto LARGEST = static_cast<std::size_t>(MAX_OBJECT);
  // content.size() is at most LARGEST here, so the probe is at least one byte. For a file of 100
  // bytes the first read takes 100, the one-byte probe finds nothing and the loop returns.
  for (std::size_t probe = 1;; probe = std::min<std::size_t>(MiB, LARGEST + 1 - content.size())) {
    Bytes more = handle.read_up_to(probe);
    if (more.empty()) return content;
    content += more;
    if (content.size() > LARGEST) refuse_oversized(file);
  }
}

HttpResponse object_answer(const Store& store, const std::string& target) {
  auto pieces = split_path(target);
  if (!is_object_route(pieces)) return empty_answer(404);
  try {
    return answer(200, OCTET_TYPE, read_object(store.path(pieces[2], pieces[3])));
  } catch (const InvalidInput&) {
    // A malformed name, an absent file and a failed or oversized read all get the same 404, so the
    // caller cannot tell them apart.
    return empty_answer(404);
  } catch (const IoError&) {
    return empty_answer(404);
  }
}

HttpResponse handle_get(const Store& store, const HttpRequest& request) {
  const std::string& target = request.target();
  if (target == "/v1/status") return status_answer(store);
  if (target == "/v1/snapshots") return catalogue_answer(store);
  return object_answer(store, target);
}

// A missing header counts as "0". Nullopt when the text is not a decimal integer; a number
// too large for 64 bits is returned as the largest value, which no limit admits.
std::optional<std::int64_t> content_length(const HttpRequest& request) {
  std::string text = request.header("Content-Length").value_or("0");
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Tested before the range error because from_chars consumes all the digits even when the number
  // does not fit. "12a" stops at the "a" and "" has nothing to parse, so both give nullopt.
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    return text.front() == '-' ? INT64_MIN : INT64_MAX;
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

HttpResponse store_object(Store& store, std::string_view kind, std::string_view object_id,
                          BytesView payload) {
  try {
    store.put(kind, object_id, payload);
    // Also the answer when identical bytes were already stored, since Store::put then returns
    // normally; an upload can therefore be repeated. Only different bytes under the same name give
    // 409.
    return answer(201, JSON_TYPE, "{}");
  } catch (const AlreadyExists&) {
    return empty_answer(409);
  } catch (const PeerError&) {
    return empty_answer(507);
  } catch (const InvalidInput&) {
    return empty_answer(400);
  } catch (const IoError&) {
    return empty_answer(400);
  }
}

HttpResponse handle_put(Store& store, HttpRequest& request) {
  auto pieces = split_path(request.target());
  if (!is_object_route(pieces)) return empty_answer(400);
  // The body is delimited by Content-Length alone, so a request that names a transfer encoding is
  // refused before its length is considered.
  if (!request.header("Transfer-Encoding").value_or("").empty()) return empty_answer(400);
  auto length = content_length(request);
  if (!length) return empty_answer(400);
  // The limits are applied before read_body, so an oversized upload is refused without reading its
  // body.
  if (*length < MIN_OBJECT || *length > MAX_OBJECT) return empty_answer(413);
  auto body = request.read_body(static_cast<std::size_t>(*length));
  if (!body) return empty_answer(400);
  return store_object(store, pieces[2], pieces[3], *body);
}

void check_listener_options(const PeerServerOptions& options) {
  bool has_cert = options.certfile.has_value() || options.cert_pem.has_value();
  bool has_key = options.keyfile.has_value() || options.key_pem.has_value();
  if (options.host != "127.0.0.1" && !(has_cert && has_key)) {
    throw InvalidInput("Network listeners require TLS certificate and key");
  }
  if (has_cert != has_key) throw InvalidInput("Provide both TLS certificate and key");
}

}  // namespace

// Splits at every "/", keeping empty pieces: "/v1/objects/x" gives "", "v1", "objects", "x".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    // The rest after the last slash is a piece even when empty: "/v1/" gives "", "v1", "". The
    // pieces are views, so the text behind path must outlive them.
    if (slash == std::string_view::npos) {
      pieces.push_back(path.substr(start));
      return pieces;
    }
    pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The piece before the first "/" is not examined: only the count and the version matter.
bool is_object_route(const std::vector<std::string_view>& pieces) {
  return pieces.size() == 4 && pieces[1] == "v1";
}

// Names that are not identifiers are left out, since Store::path would refuse them on a read.
// Directory order is unspecified, hence the sort.
std::vector<std::string> snapshot_names(const Store& store) {
  fs::path folder = store.root() / "snapshots";
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  while (!error && entries != fs::directory_iterator()) {
    std::string name = entries->path().filename().string();
    if (is_identifier(name)) names.push_back(std::move(name));
    entries.increment(error);
  }
  // Reached after a failed open as well as a failed step, so a partial list is never returned as
  // if it were complete.
  if (error) throw IoError("Cannot list " + folder.string() + ": " + error.message());
  std::sort(names.begin(), names.end());
  return names;
}


std::unique_ptr<HttpServer> make_server(std::shared_ptr<Store> store,
                                        const PeerServerOptions& options) {
  check_listener_options(options);
  HttpServerOptions listener;
  listener.host = options.host;
  listener.port = options.port;
  listener.certfile = options.certfile;
  listener.keyfile = options.keyfile;
  listener.cert_pem = options.cert_pem;
  listener.key_pem = options.key_pem;
  listener.timeout = CONNECTION_TIMEOUT;
  listener.limits = options.limits;
  // The handler below treats whatever is not GET as PUT, so a method added here needs a branch of
  // its own there.
  listener.methods = {"GET", "PUT"};
  // The handler owns a share of the store, which keeps it alive as long as the server holds the
  // handler.
  auto handler = [store = std::move(store)](HttpRequest& request) -> HttpResponse {
    if (!bears_token(request, *store)) return unauthorized();
    if (request.method() == "GET") return handle_get(*store, request);
    return handle_put(*store, request);
  };
  return std::make_unique<HttpServer>(listener, std::move(handler));
}

}  // namespace zelvo
