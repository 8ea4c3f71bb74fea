/*
 * Answers the calls that devices make: enrolment trades a code for a credential, and the other
 * three calls must bear that credential. handle() runs route() inside answering(), so the checks
 * below can simply throw Refusal. Each handler validates its input before it asks the store to
 * record anything. The store holds all lasting state; Impl adds only a clock, which lets one
 * reading serve a whole request.
 */
#include "service/device_api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/json.h"
#include "service/api_support.h"
#include "common/utf8.h"
#include "service/proof.h"

namespace zelvo {

namespace {

// 32 random bytes become 43 characters of unpadded base64url.
constexpr std::size_t CREDENTIAL_BYTES = 32;
constexpr std::size_t DEVICE_ID_BYTES = 16;
constexpr std::size_t MOST_NAME_CHARACTERS = 100;
constexpr std::size_t MOST_VERSION_CHARACTERS = 32;
// The agent cuts its longest figures to 500 characters; nothing it sends is refused.
constexpr std::size_t MOST_FIGURE_CHARACTERS = 500;

// One text for a code that is missing, not text or not accepted by the store, so the answer
// doesn't tell these apart.
constexpr const char* INVALID_CODE = "This enrolment code is not valid or has expired";
constexpr const char* INVALID_NAME = "Enter a computer name of 1 to 100 characters";
constexpr const char* INVALID_KEY = "Invalid device public key";
constexpr const char* INVALID_VERSION = "Invalid program version";

// The byte FF encodes as "/w==" and comes out as "_w". Empty text is fine too: find_last_not_of
// gives npos, and adding 1 wraps to 0, so nothing is erased.
std::string base64url_unpadded(BytesView data) {
  std::string text = base64_encode(data);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(text.find_last_not_of('=') + 1);
  return text;
}

std::string checked_public_key(const Json& body) {
  const std::string key = text_or_refuse(body, "public_key", INVALID_KEY);
  try {
    // Built only for its checks and dropped at once: InvalidInput from the decoding or from the
    // key itself becomes the refusal. The text is returned as it was sent.
    Ed25519PublicKey{base64_decode(key)};
  } catch (const InvalidInput&) {
    throw Refusal(400, INVALID_KEY);
  }
  return key;
}

// Length is measured after trimming, so a name of spaces counts 0 and is refused, while a newline
// at the end is merely cut off. The limit is in characters, not bytes: 100 times "é" passes with
// 200 bytes.
std::string checked_name(const Json& body) {
  const std::string name(trimmed(text_or_refuse(body, "name", INVALID_NAME)));
  const std::size_t length = characters(name);
  if (length < 1 || length > MOST_NAME_CHARACTERS || has_control_character(name)) {
    throw Refusal(400, INVALID_NAME);
  }
  return name;
}

// Only the upper limit is checked, and the text is kept as sent, without trimming.
std::string checked_version(const Json& body) {
  const std::string version = text_or_refuse(body, "version", INVALID_VERSION);
  if (characters(version) > MOST_VERSION_CHARACTERS) throw Refusal(400, INVALID_VERSION);
  return version;
}

// The figures a heartbeat reports: texts of bounded length and non-negative integers; members
// of other names are not kept.
Json heartbeat_figures(const Json& body) {
  static const std::pair<const char*, std::size_t> TEXTS[] = {
      {"version", MOST_VERSION_CHARACTERS},
      {"backup_status", MOST_FIGURE_CHARACTERS},
      {"last_job", MOST_FIGURE_CHARACTERS},
      {"last_result", MOST_FIGURE_CHARACTERS},
  };
  static const char* const NUMBERS[] = {"allocated_bytes", "stored_bytes", "backup_bytes"};
  Json figures = Json::object();
  for (const auto& [name, most] : TEXTS) {
    const Json* value = member(body, name);
    // An absent figure is left out, so an empty object is a valid heartbeat. An explicit null is
    // present but not text, and is refused.
    if (value == nullptr) continue;
    if (!value->is_string() || characters(value->get_ref<const std::string&>()) > most) {
      throw Refusal(400, std::string("'") + name + "' must be text of at most " + std::to_string(most) +
                             " characters");
    }
    figures[name] = *value;
  }
  for (const char* name : NUMBERS) {
    const Json* value = member(body, name);
    if (value == nullptr) continue;
    const auto number = whole_number(*value);
    // Zero is allowed. One bad figure refuses the whole heartbeat, since nothing is recorded until
    // all of them have passed.
    if (!number || *number < 0) throw Refusal(400, std::string("'") + name + "' must be a whole number of bytes");
    figures[name] = *number;
  }
  return figures;
}

Json refused_proof(const std::string& reason) { return Json{{"allowed", false}, {"reason", reason}}; }

}  // namespace

// Everything a request is checked against and served from.
class DeviceApi::Impl {
 public:
  Impl(ServiceStore& store, std::function<std::int64_t()> now) : store_(store), now_(std::move(now)) {}

  // Compares whole paths, so a trailing "/" doesn't match. Keep the list in step with route(): a
  // path named only here is answered 404.
  bool serves(const std::string& path) const {
    return path == "/api/device/enrol" || path == "/api/device/heartbeat" || path == "/api/device/peers" ||
           path == "/api/network/authorise";
  }

  HttpResponse handle(HttpRequest& request) {
    return answering([&] { return route(request); });
  }

 private:
  HttpResponse route(HttpRequest& request) {
    // The method is judged before the path, so a GET of an unknown path gets 501, not 404.
    if (request.method() != "POST") throw Refusal(501, "Use POST");
    const std::string& path = request.target();
    // The one call without caller(), because a device has no credential until this answer gives it
    // one. For the others, both the credential and the body must pass before the handler runs.
    if (path == "/api/device/enrol") return enrol(json_object_body(request));
    if (path == "/api/device/heartbeat") return heartbeat(caller(request), json_object_body(request));
    if (path == "/api/device/peers") return peers(caller(request), json_object_body(request));
    if (path == "/api/network/authorise") return authorise(caller(request), json_object_body(request));
    return detail_answer(404, "Not found");
  }

  DeviceRecord caller(const HttpRequest& request) { return calling_device(store_, request); }

  // Every member is checked before the code is taken, so a malformed request uses up no code.
  HttpResponse enrol(const Json& body) {
    DeviceRecord device;
    device.public_key = checked_public_key(body);
    device.name = checked_name(body);
    device.version = checked_version(body);
    const std::string code = text_or_refuse(body, "code", INVALID_CODE);
    device.id = random_hex(DEVICE_ID_BYTES);
    const std::int64_t now = now_();
    device.enrolled_at = now;
    const std::string credential = base64url_unpadded(random_bytes(CREDENTIAL_BYTES));
    // The store gets only digests of the code and the credential. The code is hashed exactly as
    // sent, so its case and hyphens matter. The device is moved away here, so the answer below
    // reads the record that the store returns, which also supplies the account.
    const auto enrolled = store_.enrol(sha256_hex(code), now, std::move(device), sha256_hex(credential));
    if (!enrolled) throw Refusal(400, INVALID_CODE);
    // The only place where the credential leaves in plain form; the store was given just its hash.
    return json_answer(200, Json{{"account_id", enrolled->account_id},
                                 {"device_id", enrolled->id},
                                 {"credential", credential}});
  }

  HttpResponse heartbeat(const DeviceRecord& device, const Json& body) {
    const Json figures = heartbeat_figures(body);
    const std::int64_t now = now_();
    // The time recorded and the server_time answered are the same reading of the clock.
    store_.record_heartbeat(device.id, now, figures);
    return json_answer(200, Json{{"active", true}, {"server_time", now}});
  }

  // The body's members are ignored, but route() has still required a JSON object, so a caller
  // sends at least {}.
  HttpResponse peers(const DeviceRecord& device, const Json&) {
    Json list = Json::array();
    // The second argument is a moment, not a duration: the clock less the freshness period. Only
    // the ids of the peers are passed on.
    for (const auto& peer : store_.peers_for(device.id, now_() - PEER_FRESHNESS_SECONDS, MOST_PEERS)) {
      list.push_back(Json{{"device_id", peer.id}});
    }
    return json_answer(200, Json{{"peers", std::move(list)}});
  }

  // A refused proof is an answer, never an error status: the asking device only needs to know
  // not to serve the request.
  HttpResponse authorise(const DeviceRecord& device, const Json& body) {
    ReceivedProof proof;
    try {
      proof = read_proof(body);
    } catch (const InvalidInput& error) {
      return json_answer(200, refused_proof(error.what()));
    }
    const Json verdict = verdict_on(device, proof);
    return json_answer(200, verdict);
  }

  // The nonce is remembered only once everything else has passed, so a refused proof leaves it usable.
  Json verdict_on(const DeviceRecord& device, const ReceivedProof& proof) {
    // The caller may ask only about proofs addressed to itself.
    if (proof.target != device.id) return refused_proof("The proof is addressed to another device");
    const auto sender = store_.find_device(proof.sender);
    if (!sender) return refused_proof("Unknown sending device");
    if (sender->blocked) return refused_proof("The sending device is blocked");
    const auto account = store_.find_account(sender->account_id);
    // A missing, blocked or unapproved account gets the same reason.
    if (!account || account->blocked || !account->approved) {
      return refused_proof("The sending device's account is blocked");
    }
    const std::int64_t now = now_();
    // Both ends are included: if the window were 10 seconds and now 1000, then 990 and 1010 would
    // pass and 989 and 1011 would not. The window is applied to this clock rather than to the
    // sender's timestamp, so an extreme timestamp can't overflow the sum.
    if (proof.timestamp < now - PROOF_WINDOW_SECONDS || proof.timestamp > now + PROOF_WINDOW_SECONDS) {
      return refused_proof("The proof's time is outside the accepted window");
    }
    // Checked against the key stored for the sender, not one supplied with the proof.
    if (!proof_signature_verifies(proof, sender->public_key)) return refused_proof("The signature does not verify");
    // Looks up and records in one call; false means that this sender's nonce is already known. A
    // proof stamped a full window ahead stays acceptable for two windows, so the memory has to
    // last at least that long, or the proof could be used again once its nonce is forgotten.
    if (!store_.remember_nonce(proof.sender, proof.nonce, now, NONCE_MEMORY_SECONDS)) {
      return refused_proof("The proof was used already");
    }
    // The account is the sender's, not the asking device's.
    return Json{{"allowed", true}, {"account_id", account->id}};
  }

  // Held by reference, so the store must outlive this object.
  ServiceStore& store_;
  std::function<std::int64_t()> now_;
};

DeviceApi::DeviceApi(ServiceStore& store, std::function<std::int64_t()> now)
    : impl_(std::make_unique<Impl>(store, std::move(now))) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
DeviceApi::~DeviceApi() = default;
bool DeviceApi::serves(const std::string& path) const { return impl_->serves(path); }
HttpResponse DeviceApi::handle(HttpRequest& request) { return impl_->handle(request); }

}  // namespace zelvo
