/*
 * Speaks to the membership service for one device: it signs proofs for requests the device sends,
 * and has the service judge proofs it receives. Construction vets the service's origin and decodes
 * the private key, so later calls work with checked values. An outgoing request goes through
 * proof() and proof_header_value(); an incoming one through authorise(), which adds the facts of
 * the request as received, posts them with call() and reads the account id from the answer. The
 * signing key is shared by concurrent calls, while each signature and each HTTP call sets up its
 * own context or options.
 */
#include "managed/membership.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <utility>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/openssl_handles.h"
#include "common/peer_proof.h"

namespace zelvo {

namespace {

constexpr const char* UNTRUSTED_ORIGIN = "Membership service requires a trusted HTTPS origin";
constexpr const char* NOT_AUTHORISED = "Network request not authorised";
constexpr std::size_t ED25519_PRIVATE_KEY_BYTES = 32;

// Only changes the pointer type for OpenSSL; the viewed bytes must stay alive while the result is
// in use.
const unsigned char* bytes_of(BytesView data) { return reinterpret_cast<const unsigned char*>(data.data()); }

[[noreturn]] void openssl_failure(const std::string& what) {
  // OpenSSL keeps a queue of errors per thread; left in place, these would be mistaken for the
  // cause of a later failure on the same thread.
  ERR_clear_error();
  throw IoError(what);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The origin as written, cut into scheme, authority and what follows, without any of the
// normalising that a URL parser does: "127.1" must not pass for "127.0.0.1", nor "/a/.." for "/".
struct OriginText {
  // Lower case and without "://"; the other two parts keep the case they were written in.
  std::string scheme;
  std::string authority;
  std::string rest;  // path, query and fragment
};

std::optional<OriginText> cut_origin(const std::string& origin) {
  const std::size_t separator = origin.find("://");
  if (separator == std::string::npos || separator == 0) return std::nullopt;
  const std::size_t authority_end = origin.find_first_of("/?#", separator + 3);
  OriginText text;
  text.scheme = lower(origin.substr(0, separator));
  // When nothing follows the authority, authority_end is npos; the count is then still larger than
  // the text, and substr takes everything that is left.
  text.authority = origin.substr(separator + 3, authority_end - (separator + 3));
  if (authority_end != std::string::npos) text.rest = origin.substr(authority_end);
  return text;
}

// The host of an authority without user or port, lower case; IPv6 brackets kept.
std::string host_of_authority(const std::string& authority) {
  // "[::1]:80" gives "[::1]". Without a closing bracket find returns npos, adding 1 wraps to 0,
  // and the result is an empty host that equals no address.
  if (authority.starts_with("[")) return lower(authority.substr(0, authority.find(']') + 1));
  return lower(authority.substr(0, authority.find(':')));
}

// Judges the origin twice, as raw text and as split_url understands it, and accepts it only if
// both readings agree on the scheme and, for local HTTP, on the host. A difference between the two
// would mean the parser had reinterpreted what was written.
bool acceptable_origin(const std::string& origin, bool allow_local) {
  const auto text = cut_origin(origin);
  // An "@" is refused in the raw text, so even an empty user part does not get through.
  if (!text || text->authority.empty() || text->authority.find('@') != std::string::npos) return false;
  // Exactly one slash may follow the authority; two already count as a path.
  if (text->rest != "" && text->rest != "/") return false;  // a path, a query or a fragment
  UrlParts parts;
  try {
    parts = split_url(origin);
  } catch (const InvalidInput&) {
    return false;
  }
  if (parts.user || parts.password || parts.query || parts.fragment || parts.host.empty()) return false;
  if (text->scheme == "https" && parts.scheme == "https") return true;
  return allow_local && text->scheme == "http" && parts.scheme == "http" &&
         host_of_authority(text->authority) == "127.0.0.1" && parts.host == "127.0.0.1";
}

KeyPtr private_key_from_base64(const std::string& private_key) {
  const Bytes raw = base64_decode(private_key);
  // The length is checked here so that a wrong one gets a message of its own instead of OpenSSL's
  // general failure.
  if (raw.size() != ED25519_PRIVATE_KEY_BYTES) throw InvalidInput("An Ed25519 private key is 32 bytes");
  KeyPtr key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, bytes_of(raw), raw.size()));
  if (!key) {
    ERR_clear_error();
    // InvalidInput rather than the IoError of openssl_failure, because the caller's key text is at
    // fault here.
    throw InvalidInput("Invalid Ed25519 private key");
  }
  return key;
}

Bytes raw_key(const EVP_PKEY* key, bool private_half) {
  Bytes raw(32, '\0');
  // Passed in as the room available and handed back as the bytes written, hence the comparison
  // after the call. Both halves of an Ed25519 key are 32 bytes, so one buffer size serves either.
  std::size_t length = raw.size();
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  const int done = private_half ? EVP_PKEY_get_raw_private_key(key, out, &length)
                                : EVP_PKEY_get_raw_public_key(key, out, &length);
  if (done != 1 || length != raw.size()) openssl_failure("Cannot export an Ed25519 key");
  return raw;
}

// Seconds since the epoch with their fraction; proof() rounds down after adding the offset.
double system_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

HttpClientOptions opener_options() {
  HttpClientOptions options;
  // Timeout and answer limit are left alone here because call() sets both on its own copy of these
  // options.
  options.trust = HttpTrust::system_roots;
  options.use_system_proxy = false;  // the service is reached directly, whatever the environment says
  return options;
}

// The answer of the service's authorisation, or NotAuthorised unless it says true itself.
std::string granted_account(const Json& answer) {
  const auto allowed = answer.is_object() ? answer.find("allowed") : answer.end();
  // Only a JSON true grants: 1, "true" and null are all refused. The tests run from left to right,
  // so the iterator is checked before it is dereferenced and the type before get<bool>().
  if (!answer.is_object() || allowed == answer.end() || !allowed->is_boolean() || !allowed->get<bool>()) {
    throw NotAuthorised(NOT_AUTHORISED);
  }
  const auto account = answer.find("account_id");
  // A grant that names no account is a broken answer, not a refusal, and so raises a different
  // error from the one above.
  if (account == answer.end()) throw MissingField("account_id");
  if (!account->is_string()) throw InvalidInput("Invalid account scope");
  return account->get<std::string>();
}

}  // namespace

// One key, signed with from any number of threads: OpenSSL lets a key that nothing modifies
// serve concurrent operations, each with a context of its own.
struct Membership::Signer {
  KeyPtr key;

  Bytes sign(BytesView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Bytes signature(ED25519_SIGNATURE_BYTES, '\0');
    // In and out like the key length in raw_key: the room offered, then the bytes produced, which
    // must fill the signature exactly.
    std::size_t length = signature.size();
    // Ed25519 hashes internally and takes the whole message at once, hence no digest here.
    if (!context || EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes_of(message),
                       message.size()) != 1 ||
        length != signature.size()) {
      openssl_failure("Cannot make an Ed25519 signature");
    }
    return signature;
  }
};

SigningKeyPair new_signing_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) openssl_failure("Cannot make an Ed25519 key");
  // The private half comes first, the public half second, each as base64 of its 32 raw bytes. The
  // private text is in the form that private_key_from_base64 reads back.
  return SigningKeyPair{base64_encode(raw_key(key.get(), true)), base64_encode(raw_key(key.get(), false))};
}

std::string trusted_origin(const std::string& origin, bool allow_local) {
  if (!acceptable_origin(origin, allow_local)) throw InvalidInput(UNTRUSTED_ORIGIN);
  // Drops the single slash that acceptable_origin may have let through, because call() appends
  // paths that begin with one and the URL would otherwise contain "//".
  return origin.substr(0, origin.find_last_not_of('/') + 1);
}

// The server undoes this in proof_of, base64 first and then JSON, and refuses header text longer
// than MAX_PROOF_HEADER.
std::string proof_header_value(const Json& proof) { return base64_encode(write_json(proof, JsonForm::compact)); }

// Throws InvalidInput for an unacceptable origin or private key, so no Membership exists with
// either of them unchecked.
Membership::Membership(const std::string& origin, std::string device_id, std::string credential,
                       const std::string& private_key, bool allow_local)
    : origin_(trusted_origin(origin, allow_local)),
      device_id_(std::move(device_id)),
      credential_(std::move(credential)),
      allow_local_(allow_local),
      signer_(std::make_unique<Signer>(Signer{private_key_from_base64(private_key)})),
      opener_(std::make_unique<HttpClient>(opener_options())),
      clock_(system_clock_seconds) {}

// Defined here because Signer is a complete type only in this source, and destroying signer_ needs
// that.
Membership::~Membership() = default;

// Takes no lock, while proof() calls clock_ on whichever thread is signing; install a clock before
// the object is shared between threads.
void Membership::set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

Json Membership::proof(const std::string& target, const std::string& method, const std::string& path,
                       BytesView body) const {
  // The offset is added before rounding down: a clock at 1000.7 with an offset of -1.2 gives 999.5
  // and so the timestamp 999.
  const auto timestamp = static_cast<std::int64_t>(std::floor(clock_() + clock_offset_.load()));
  const std::string nonce = random_hex(PROOF_NONCE_BYTES);
  // The signature also covers target, method, path and body digest, which the returned record
  // leaves out. The receiving side fills them in from the request it actually got, in authorise().
  const std::string message =
      proof_message(device_id_, target, method, path, sha256_hex(body), timestamp, nonce);
  return Json{{"device_id", device_id_},
              {"timestamp", timestamp},
              {"nonce", nonce},
              {"signature", base64_encode(signer_->sign(message))}};
}

Json Membership::call(const std::string& path, const Json& payload, std::chrono::milliseconds timeout,
                      std::size_t limit, std::stop_token stop) const {
  const std::string body = write_json(payload, JsonForm::compact);
  // A client of its own per call: its timeout and answer limit are this call's, and the
  // options carry the opener's pool, so every call reuses the same kept connections.
  HttpClientOptions options = opener_->options();
  options.timeout = timeout;
  options.max_body = limit;
  HttpExchange exchange;
  exchange.method = "POST";
  exchange.url = origin_ + path;
  exchange.headers = {{"Authorization", "Bearer " + credential_}, {"Content-Type", "application/json"}};
  // Only a view, so body has to outlive the send below.
  exchange.body = BytesView(body);
  exchange.stop = std::move(stop);
  const HttpReply reply = HttpClient(options).send(exchange);
  // Comes before the success test, which would otherwise report a redirect as an ordinary
  // HttpStatusError.
  if (reply.is_redirect()) throw PeerError("Peer redirects are not allowed", "Location: " + reply.location);
  if (!reply.is_success()) throw HttpStatusError(static_cast<int>(reply.status), reply.body);
  // Checked before parsing, so an answer over the limit is reported as oversized and not as
  // malformed JSON.
  if (reply.body_exceeded) throw InvalidInput("Oversized membership response");
  return parse_json(reply.body);
}

std::string Membership::authorise(const Json& proof, const std::string& method, const std::string& path,
                                  BytesView body) const {
  return authorise(proof, method, path, DigestedBytes(body));
}

std::string Membership::authorise(const Json& proof, const std::string& method, const std::string& path,
                                  const DigestedBytes& body) const {
  // A proof that is no record cannot be one the service would grant.
  if (!proof.is_object()) throw NotAuthorised(NOT_AUTHORISED);
  Json request = proof;
  // These four describe the request as this device received it. They are removed from the copy and
  // set again below, so a proof that brings its own "path" or "digest" cannot decide what the
  // service is asked. The remaining members, such as the nonce and signature, go through
  // unchanged.
  for (const char* local : {"target", "method", "path", "digest"}) request.erase(local);
  request["target"] = device_id_;
  request["method"] = method;
  request["path"] = path;
  request["digest"] = body.sha256_hex();
  // Errors of the call itself, such as an HttpStatusError, are passed on as they are; only an
  // answer that does not grant access becomes NotAuthorised.
  return granted_account(call("/api/network/authorise", request));
}

}  // namespace zelvo
