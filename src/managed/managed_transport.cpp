/*
 * Carries the peer protocol directly between two managed computers, with a server half and a
 * client half that share one timeout and one body type. A GET is admitted first and then served. A
 * PUT first has its headers, length, body and route checked, because its proof covers the digest
 * of the body, and only then is admitted and stored. Admission turns the proof header into an
 * account's Store through Membership and ManagedStorage, and each failure on the way ends in the
 * same 403. The client signs the path that the server later sees as the request target, and
 * reports failed exchanges as PeerError.
 */
#include "managed/managed_transport.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "peer/peer_server.h"

namespace zelvo {

namespace {

// One text for I/O errors, invalid input and refused statuses alike; what really happened goes
// into the second argument of PeerError.
constexpr const char* DENIED = "Managed peer access denied or unavailable";
constexpr std::chrono::milliseconds MANAGED_TIMEOUT{15000};
constexpr std::string_view OCTET_TYPE = "application/octet-stream";

// No object is larger than MAX_OBJECT and none ever grows, so a file that is or becomes
// larger was put there by something else and counts as unreadable.
Bytes read_stored_object(const fs::path& file) {
  File handle = open_for_reading(file);
  const std::int64_t size = handle.size();
  if (size > MAX_OBJECT) throw IoError("Stored file is larger than any object: " + file.string());
  Bytes content = handle.read_up_to(static_cast<std::size_t>(size));
  // The probe for one byte past the measured size is what notices growth: a file measured at 100
  // bytes that now holds 101 yields a byte here and is refused, instead of being served as a
  // silent 100-byte prefix.
  if (!handle.read_up_to(1).empty()) throw IoError("Stored file grew while read: " + file.string());
  return content;
}

ManagedAnswer object_answer(const Store& account, const std::string& path) {
  const auto pieces = split_path(path);
  // Has to come before pieces[2] and pieces[3] are used, since a shorter path has no such
  // elements.
  if (!is_object_route(pieces)) return {404, {}};
  try {
    return {200, read_stored_object(account.path(pieces[2], pieces[3]))};
  } catch (const InvalidInput&) {
    // A name the store rejects and a file that cannot be read give the same bare 404, so the
    // requester cannot tell the two apart.
    return {404, {}};
  } catch (const IoError&) {
    return {404, {}};
  }
}

// --- the direct server ---

HttpResponse answer(int status, Bytes body = {}) {
  HttpResponse response;
  response.status = status;
  // The headers are built while body still holds its bytes; moving it into the response first
  // would leave Content-Length describing a moved-from string.
  response.headers = {
      {"Content-Length", std::to_string(body.size())},
      {"Cache-Control", "no-store"},
      {"Content-Type", std::string(OCTET_TYPE)},
  };
  response.body = std::move(body);
  return response;
}

HttpResponse answer(ManagedAnswer served) { return answer(served.status, std::move(served.body)); }

// Takes no reason on purpose of its callers: GET and PUT both answer with this fixed body whenever
// admitted_account returns null.
HttpResponse denial() {
  return answer(403, write_json(Json{{"error", "Managed network access denied"}}, JsonForm::compact));
}

// The proof as the header carries it, if it has the record's four members and no others.
Json proof_of(const HttpRequest& request) {
  const std::string header = request.header(PROOF_HEADER).value_or("");
  // Checked before decoding, so an overlong header costs neither a base64 pass nor a JSON parse.
  if (header.size() > MAX_PROOF_HEADER) throw InvalidInput("The proof header is too long");
  Json proof = parse_json(base64_decode(header));
  // Four members plus the four names leaves no room for extras: a record with a fifth member, say
  // "path", is refused even though the required ones are present. The types of the values are not
  // looked at here.
  const bool record_shaped = proof.is_object() && proof.size() == 4 && proof.contains("device_id") &&
                             proof.contains("timestamp") && proof.contains("nonce") && proof.contains("signature");
  if (!record_shaped) throw InvalidInput("The proof header is not a proof record");
  return proof;
}

// The account store that the service names for this request; nothing when admission fails,
// whatever the failure. The service is asked without the storage's lock.
std::shared_ptr<Store> admitted_account(ManagedStorage& storage, const Membership& membership,
                                        const HttpRequest& request, const DigestedBytes& body) {
  // The block spans parsing the proof, asking the service and opening the store, so a malformed
  // header, an unreachable service and a bad account id all become nullptr.
  try {
    const Json proof = proof_of(request);
    return storage.account(membership.authorise(proof, request.method(), request.target(), body));
  } catch (...) {
    return nullptr;
  }
}

// A missing header counts as "0"; nullopt unless the text is a decimal integer. A number too
// large for 64 bits is the largest value, which no limit admits.
std::optional<std::int64_t> content_length(const HttpRequest& request) {
  const std::string text = request.header("Content-Length").value_or("0");
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Syntax is judged before range, because from_chars also moves end past the digits of a number
  // that does not fit. "12a" stops at the "a" and gives nullopt, whereas twenty nines are consumed
  // whole and reach the next line as INT64_MAX. The empty text needs its own test, as its end
  // already equals the start.
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) return text.front() == '-' ? INT64_MIN : INT64_MAX;
  if (error != std::errc()) return std::nullopt;
  return value;
}

// The body of a PUT that passes the checks made before admission, in their order.
std::optional<Bytes> checked_put_body(HttpRequest& request) {
  if (request.header("Transfer-Encoding")) return std::nullopt;
  const auto length = content_length(request);
  // The bounds stand before the read, so a declared length above MAX_OBJECT is refused without
  // buffering anything.
  if (!length || *length < MIN_OBJECT || *length > MAX_OBJECT) return std::nullopt;
  auto body = request.read_body(static_cast<std::size_t>(*length));
  // The route is looked at only once the body has been read; a body that could not be read and a
  // path that names no object both end as 400 in handle_put.
  if (!body || !is_object_route(split_path(request.target()))) return std::nullopt;
  return body;
}

HttpResponse handle_get(ManagedStorage& storage, const Membership& membership, HttpRequest& request) {
  // A GET is authorised over the digest of an empty body, which matches the empty view that
  // ManagedClient::request signs when it has no data.
  auto account = admitted_account(storage, membership, request, DigestedBytes({}));
  if (!account) return denial();
  return answer(serve_managed_get(storage, membership.device_id(), *account, request.target()));
}

HttpResponse handle_put(ManagedStorage& storage, const Membership& membership, HttpRequest& request) {
  const auto body = checked_put_body(request);
  // Malformed requests get their 400 here, before the membership service is asked anything.
  if (!body) return answer(400);
  // The same digested body goes to admission and to the store, so the bytes stored are the ones
  // whose digest the service was shown.
  const DigestedBytes digested(*body);
  auto account = admitted_account(storage, membership, request, digested);
  if (!account) return denial();
  return answer(serve_managed_put(*account, request.target(), digested));
}

void check_listener_options(const ManagedServerOptions& options) {
  const bool has_cert = options.certfile.has_value();
  const bool has_key = options.keyfile.has_value();
  if (options.host != "127.0.0.1" && !(has_cert && has_key)) {
    throw InvalidInput("Managed network storage requires HTTPS");
  }
  if (has_cert != has_key) throw InvalidInput("Both certificate and key are required");
}

HttpClientOptions managed_transport(const std::string& ca_pem, std::shared_ptr<HttpConnectionPool> pool) {
  HttpClientOptions options;
  options.pool = std::move(pool);
  options.timeout = MANAGED_TIMEOUT;
  // The largest legitimate answer is an object; a longer one comes back flagged as body_exceeded,
  // which ManagedClient::request turns into an error.
  options.max_body = static_cast<std::size_t>(MAX_OBJECT);
  options.trust = HttpTrust::anchor_only;
  options.ca_pem = ca_pem;
  options.use_system_proxy = false;
  return options;
}

}  // namespace

ManagedAnswer serve_managed_get(const ManagedStorage& storage, const std::string& serving_device_id,
                                const Store& account, const std::string& path) {
  if (path == "/v1/status") {
    const Json status{{"id", peer_identity(serving_device_id)}, {"used", storage.used()}, {"quota", storage.quota()}};
    return {200, write_json(status, JsonForm::wire)};
  }
  if (path == "/v1/snapshots") return {200, write_json(Json(snapshot_names(account)), JsonForm::wire)};
  // Whatever is not one of the two exact paths above is tried as an object route, so unknown paths
  // get their 404 from object_answer.
  return object_answer(account, path);
}

ManagedAnswer serve_managed_put(Store& account, const std::string& path, const DigestedBytes& body) {
  const auto pieces = split_path(path);
  if (!is_object_route(pieces)) return {400, {}};
  // Only these four exception types become statuses; anything else thrown by the store passes on
  // to the caller.
  try {
    account.put(pieces[2], pieces[3], body);
    return {201, "{}"};
  } catch (const AlreadyExists&) {
    return {409, {}};
  } catch (const PeerError&) {
    return {507, {}};
  } catch (const InvalidInput&) {
    return {400, {}};
  } catch (const IoError&) {
    return {400, {}};
  }
}

// The order of initialisation matters. The base is built first and reads device_id before the
// member initialiser moves it away. The ca_pem parameter has been moved into the base by the time
// transport_ is made, so the certificate must be read back through this->ca_pem(), and
// connection_pool() likewise needs the finished base.
ManagedClient::ManagedClient(std::string url, std::string device_id, std::shared_ptr<const Membership> membership,
                             std::string ca_pem)
    : Client(std::move(url), std::string(), peer_identity(device_id), std::move(ca_pem)),
      device_id_(std::move(device_id)),
      membership_(std::move(membership)),
      transport_(managed_transport(this->ca_pem(), connection_pool())) {}

Json ManagedClient::describe() const {
  Json description = Json::object();
  description["url"] = url();
  description["device_id"] = device_id_;
  description["ca_pem"] = ca_pem().empty() ? Json(nullptr) : Json(ca_pem());
  description["protocol"] = MANAGED_PROTOCOL;
  return description;
}

Bytes ManagedClient::request(const std::string& path, std::optional<BytesView> data) {
  // The presence of data decides the method, not its size: an optional holding an empty view is
  // still sent as a PUT.
  const std::string method = data ? "PUT" : "GET";
  const BytesView body = data.value_or(BytesView());
  HttpExchange exchange;
  exchange.method = method;
  exchange.url = url() + path;
  exchange.body = data;

  HttpReply reply;
  try {
    // Signing stays inside the try because it can throw as well, for instance an IoError when
    // OpenSSL fails, and callers expect a PeerError. Each request gets a proof of its own with a
    // new nonce. The path is signed without url(), the form in which the server passes its target
    // on.
    exchange.headers = {{PROOF_HEADER, proof_header_value(membership_->proof(device_id_, method, path, body))},
                        {"Content-Type", std::string(OCTET_TYPE)}};
    reply = transport_.send(exchange);
  } catch (const IoError& error) {
    throw PeerError(DENIED, error.what());
  } catch (const InvalidInput& error) {
    throw PeerError(DENIED, error.what());
  }
  // Tested before success, since a redirect is no success either and would otherwise be reported
  // as a plain denial.
  if (reply.is_redirect()) throw PeerError("Peer redirects are not allowed", "Location: " + reply.location);
  if (!reply.is_success()) {
    const int status = static_cast<int>(reply.status);
    // The status travels as a number too, so a caller can tell a 409 from a 507 although the
    // message is the same.
    throw PeerError(DENIED, "HTTP status " + std::to_string(status), status);
  }
  if (reply.body_exceeded) throw PeerError("Oversized peer response");
  return std::move(reply.body);
}

std::unique_ptr<HttpServer> make_managed_server(std::shared_ptr<ManagedStorage> storage,
                                                std::shared_ptr<const Membership> membership,
                                                const ManagedServerOptions& options) {
  // Runs before the server object is made, so unacceptable options never reach a listening socket.
  check_listener_options(options);
  HttpServerOptions listener;
  listener.host = options.host;
  listener.port = options.port;
  listener.certfile = options.certfile;
  listener.keyfile = options.keyfile;
  listener.timeout = MANAGED_TIMEOUT;
  listener.limits = options.limits;
  // The handler below treats whatever is not GET as PUT, so a method added here needs a branch
  // there.
  listener.methods = {"GET", "PUT"};
  // What the core answers itself (501 for other methods, 400 for a head that does not parse)
  // carries the same headers as every other answer.
  listener.refusal = [](const RefusedHead& refused) { return answer(refused.status); };
  // The handler owns a share of both objects, which keeps storage and membership alive for as long
  // as the server holds the handler.
  auto handler = [storage = std::move(storage), membership = std::move(membership)](HttpRequest& request) {
    if (request.method() == "GET") return handle_get(*storage, *membership, request);
    return handle_put(*storage, *membership, request);
  };
  return std::make_unique<HttpServer>(listener, std::move(handler));
}

}  // namespace zelvo
