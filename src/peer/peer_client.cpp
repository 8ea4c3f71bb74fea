/*
 * Talks to one storage peer over HTTP and checks what comes back. The constructor settles address,
 * identity and transport once; after that every operation goes through the virtual request(),
 * which here adds the bearer token and turns transport failures, redirects, error statuses and
 * oversized bodies into PeerError. The operations for status, objects and snapshots add their own
 * checks on the returned content and are not virtual, so a variant that replaces request() keeps
 * those checks.
 */
#include "peer/peer_client.h"

#include <algorithm>
#include <cctype>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"

namespace zelvo {

namespace {

constexpr const char* TRANSPORT_REFUSED =
    "Peers require http://127.0.0.1:PORT or HTTPS with an explicit trusted certificate";
constexpr const char* UNAVAILABLE = "Peer unavailable or request rejected";
constexpr const char* BAD_DESCRIPTOR = "Invalid peer descriptor";

constexpr std::chrono::milliseconds ANCHORED_TIMEOUT{10000};
constexpr std::chrono::milliseconds LOOPBACK_TIMEOUT{2000};

std::string lower(std::string_view text) {
  std::string result(text);
  // The character is taken as unsigned because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Accepted only when libcurl reads the text back as exactly scheme://host:port, so the
// address checked is the one connected to: no second spelling of a host, no path (not even
// "/"), no user, query or fragment, and a port of 1 to 65535 in plain digits.
bool is_bare_origin(const std::string& url, const UrlParts& parts) {
  if (!parts.port || *parts.port == "0") return false;
  // A trailing "/" makes the text longer than its rebuilt form and so fails; a difference in
  // letter case alone does not.
  return lower(url) == lower(parts.scheme + "://" + parts.host + ":" + *parts.port);
}

HttpClientOptions peer_transport(const std::string& ca_pem) {
  HttpClientOptions options;
  // An empty ca_pem can stand for loopback because the constructor has already refused HTTPS
  // without an anchor and HTTP with one. Loopback gets 2 seconds, an anchored peer 10.
  options.timeout = ca_pem.empty() ? LOOPBACK_TIMEOUT : ANCHORED_TIMEOUT;
  options.max_body = static_cast<std::size_t>(MAX_OBJECT);
  options.trust = HttpTrust::anchor_only;
  options.ca_pem = ca_pem;
  options.use_system_proxy = false;
  return options;
}

// An absent member and one that is not text are refused alike. The result refers into descriptor.
const std::string& descriptor_text(const Json& descriptor, const char* member) {
  auto found = descriptor.find(member);
  if (found == descriptor.end() || !found->is_string()) throw InvalidInput(BAD_DESCRIPTOR);
  return found->get_ref<const std::string&>();
}

// Whatever a peer sends, a body that does not parse is the peer's fault: the parser's own
// errors (a number beyond double range, for one) must reach the vault as PeerError too.
Json parse_peer_json(BytesView body, const char* refusal) {
  try {
    return parse_json(body);
  } catch (const InvalidInput& error) {
    // The caller's refusal becomes the message, and the parser's own reason goes along as the
    // second argument.
    throw PeerError(refusal, error.what());
  }
}

}  // namespace

Client::Client(std::string url, std::string token, std::string peer_id, std::string ca_pem)
    : url_(std::move(url)), token_(std::move(token)), id_(std::move(peer_id)), ca_pem_(std::move(ca_pem)) {
  UrlParts parts;
  try {
    parts = split_url(url_);
  } catch (const InvalidInput&) {
    throw InvalidInput(TRANSPORT_REFUSED);
  }
  bool local = parts.scheme == "http" && parts.host == "127.0.0.1";
  bool secure = parts.scheme == "https" && !parts.host.empty() && !ca_pem_.empty();
  if ((!local && !secure) || !is_bare_origin(url_, parts)) throw InvalidInput(TRANSPORT_REFUSED);
  if (!ca_pem_.empty() && !secure) throw InvalidInput("TLS trust cannot be used with HTTP");
  if (!is_identifier(id_)) throw InvalidInput("Invalid peer identity");
  // Built last, since peer_transport() relies on the checks above.
  opener_.emplace(peer_transport(ca_pem_));
}

// Checks nothing and leaves token, ca_pem and transport empty, so the variant must vouch for its
// own identity and url.
Client::Client(IdentityOnly, std::string peer_id, std::string url)
    : url_(std::move(url)), id_(std::move(peer_id)) {}

std::shared_ptr<Client> Client::from_descriptor(const Json& descriptor) {
  if (!descriptor.is_object()) throw InvalidInput(BAD_DESCRIPTOR);
  for (const auto& [member, value] : descriptor.items()) {
    // An unknown member is an error, so a misspelt "ca_pem" is reported as a bad descriptor
    // instead of being ignored.
    if (member != "url" && member != "token" && member != "peer_id" && member != "ca_pem") {
      throw InvalidInput(BAD_DESCRIPTOR);
    }
  }
  // An empty text counts as no anchor, but a member that is present and null is refused.
  std::string ca_pem = descriptor.contains("ca_pem") ? descriptor_text(descriptor, "ca_pem") : std::string();
  return std::make_shared<Client>(descriptor_text(descriptor, "url"), descriptor_text(descriptor, "token"),
                                  descriptor_text(descriptor, "peer_id"), std::move(ca_pem));
}

HttpPoolCounters Client::connection_counters() const {
  return opener_ ? opener_->pool().counters() : HttpPoolCounters{};
}

std::shared_ptr<HttpConnectionPool> Client::connection_pool() const {
  return opener_ ? opener_->options().pool : nullptr;
}

// Gives the form that from_descriptor() reads back. The token is part of it, so the result is as
// confidential as the token itself.
Json Client::describe() const {
  Json descriptor = Json::object();
  descriptor["url"] = url_;
  descriptor["token"] = token_;
  descriptor["peer_id"] = id_;
  if (!ca_pem_.empty()) descriptor["ca_pem"] = ca_pem_;
  return descriptor;
}

Bytes Client::request(const std::string& path, std::optional<BytesView> data) {
  // Only variants build a client without a transport, and they replace this operation.
  if (!opener_) throw StateError("This peer client has no HTTP transport");
  HttpExchange exchange;
  exchange.method = data ? "PUT" : "GET";
  // The url was checked to end at its port, so path must bring its own leading "/".
  exchange.url = url_ + path;
  exchange.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/octet-stream"}};
  exchange.body = data;

  HttpReply reply;
  try {
    reply = opener_->send(exchange);
  } catch (const IoError& error) {
    throw PeerError(UNAVAILABLE, error.what());
  } catch (const InvalidInput& error) {
    // Only this peer's own values (a token that cannot travel in a header) make an exchange
    // unsendable here: that peer is unusable, and the vault must be able to skip it.
    throw PeerError(UNAVAILABLE, error.what());
  }
  // Tested before the general status check, which would also catch a redirect but report it as an
  // unavailable peer.
  if (reply.is_redirect()) throw PeerError("Peer redirects are not allowed", "Location: " + reply.location);
  if (!reply.is_success()) {
    const int status = static_cast<int>(reply.status);
    // The number is passed on separately too, so a caller can tell a 409 from a 507 without
    // reading the text.
    throw PeerError(UNAVAILABLE, "HTTP status " + std::to_string(status), status);
  }
  if (reply.body_exceeded) throw PeerError("Oversized peer response");
  // Returning a member of a local does not move it by itself; without std::move the whole body
  // would be copied.
  return std::move(reply.body);
}

Json Client::status() {
  Json status = parse_peer_json(request("/v1/status"), "Invalid peer status");
  if (!status.is_object()) throw PeerError("Invalid peer status", "the status is not a JSON object");
  auto reported = status.find("id");
  // An id that is absent, not text or different counts as a changed identity, so another peer
  // answering at the same address is noticed.
  if (reported == status.end() || !reported->is_string() || reported->get_ref<const std::string&>() != id_) {
    throw PeerError("Peer identity changed");
  }
  return status;
}

Bytes Client::get(std::string_view kind, std::string_view object_id) {
  // Both values are pasted into the request path, so they are checked before anything is sent.
  if ((kind != "objects" && kind != "snapshots") || !is_identifier(object_id)) {
    throw InvalidInput("Invalid object identifier");
  }
  Bytes body = request("/v1/" + std::string(kind) + "/" + std::string(object_id));
  // An object's id is the SHA-256 of its content, so damage shows at once. A snapshot's content is
  // not compared with its id here.
  if (kind == "objects" && sha256_hex(body) != object_id) throw PeerError("Peer returned a damaged object");
  return body;
}

void Client::put(std::string_view kind, std::string_view object_id, BytesView payload) {
  request("/v1/" + std::string(kind) + "/" + std::string(object_id), payload);
  // For an object, get() already fails if the returned bytes do not hash to object_id. The
  // comparison also covers snapshots, which get() does not hash. Each upload therefore costs a
  // second request.
  if (get(kind, object_id) != payload) throw PeerError("Stored object did not verify");
}

std::vector<std::string> Client::snapshots() {
  constexpr const char* refusal = "Invalid snapshot catalogue";
  Json catalogue = parse_peer_json(request("/v1/snapshots"), refusal);
  if (!catalogue.is_array()) throw PeerError(refusal);
  std::vector<std::string> ids;
  ids.reserve(catalogue.size());
  for (const auto& entry : catalogue) {
    // One bad entry fails the whole catalogue, so a caller never works from a partial list. An
    // empty array gives an empty list; order and duplicates stay as the peer sent them.
    if (!entry.is_string() || !is_identifier(entry.get_ref<const std::string&>())) throw PeerError(refusal);
    ids.push_back(entry.get<std::string>());
  }
  return ids;
}

}  // namespace zelvo
