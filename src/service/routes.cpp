#include "service/routes.h"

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
#include "common/utf8.h"
#include "service/proof.h"

namespace zelvo {

namespace {

constexpr std::size_t MAX_REQUEST_BODY = 65536;
constexpr std::size_t CREDENTIAL_BYTES = 32;
constexpr std::size_t DEVICE_ID_BYTES = 16;
constexpr std::size_t MOST_NAME_CHARACTERS = 100;
constexpr std::size_t MOST_VERSION_CHARACTERS = 32;
// The agent cuts its longest figures to 500 characters; nothing it sends is refused.
constexpr std::size_t MOST_FIGURE_CHARACTERS = 500;
constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view BEARER = "Bearer ";

constexpr const char* INVALID_CODE = "This enrolment code is not valid or has expired";
constexpr const char* INVALID_NAME = "Enter a computer name of 1 to 100 characters";
constexpr const char* INVALID_KEY = "Invalid device public key";
constexpr const char* INVALID_VERSION = "Invalid program version";

// A refusal that the boundary answers with its status and detail.
class Refusal : public std::runtime_error {
 public:
  Refusal(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

HttpResponse json_answer(int status, const Json& value) {
  HttpResponse response;
  response.status = status;
  response.body = write_json(value, JsonForm::compact);
  response.headers = {
      {"Content-Type", std::string(JSON_TYPE)},
      {"Content-Length", std::to_string(response.body.size())},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
  };
  return response;
}

// Details may quote what the client sent, which need not be UTF-8; the answer is always written.
HttpResponse detail_answer(int status, std::string_view detail) {
  return json_answer(status, Json{{"detail", valid_utf8(detail)}});
}

HttpResponse refused_head_answer(const RefusedHead& refused) {
  switch (refused.reason) {
    case HeadRefusal::unparseable: return detail_answer(refused.status, "Malformed request");
    case HeadRefusal::too_large: return detail_answer(refused.status, "Request header is too large");
    case HeadRefusal::conflicting_framing: return detail_answer(refused.status, "Use a JSON request");
    case HeadRefusal::method_not_allowed: return detail_answer(refused.status, "Use POST");
  }
  return detail_answer(refused.status, "Malformed request");
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// Code points of valid UTF-8 text, which is what the JSON parser hands over.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string base64url_unpadded(BytesView data) {
  std::string text = base64_encode(data);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(text.find_last_not_of('=') + 1);
  return text;
}

std::string_view media_type(std::string_view content_type) {
  return trimmed(content_type.substr(0, content_type.find(';')));
}

bool is_json_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  const std::string_view type = media_type(*content_type);
  return type.size() == JSON_TYPE.size() &&
         std::equal(type.begin(), type.end(), JSON_TYPE.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::size_t content_length(const HttpRequest& request) {
  const auto text = request.header("Content-Length");
  if (!text) throw Refusal(411, "Send the request with a Content-Length");
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error == std::errc::result_out_of_range) throw Refusal(413, "The request body is too large");
  if (error != std::errc() || end != text->data() + text->size()) throw Refusal(400, "Malformed request");
  return value;
}

// The request body as a JSON object, checked before any of it is held.
Json json_object_body(HttpRequest& request) {
  if (!is_json_type(request.header("Content-Type")) || request.header("Transfer-Encoding")) {
    throw Refusal(400, "Use a JSON request");
  }
  const std::size_t length = content_length(request);
  if (length > MAX_REQUEST_BODY) throw Refusal(413, "The request body is too large");
  const auto body = request.read_body(length);
  if (!body) throw Refusal(400, "The request body did not arrive in time");
  Json value;
  try {
    value = parse_json(*body);
  } catch (const InvalidInput&) {
    throw Refusal(400, "The request body is not JSON");
  }
  if (!value.is_object()) throw Refusal(400, "Expected a JSON object");
  return value;
}

const Json* member(const Json& object, const std::string& name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::string text_or_refuse(const Json& object, const std::string& name, const char* refusal) {
  const Json* value = member(object, name);
  if (value == nullptr || !value->is_string()) throw Refusal(400, refusal);
  return value->get<std::string>();
}

std::string checked_public_key(const Json& body) {
  const std::string key = text_or_refuse(body, "public_key", INVALID_KEY);
  try {
    Ed25519PublicKey{base64_decode(key)};
  } catch (const InvalidInput&) {
    throw Refusal(400, INVALID_KEY);
  }
  return key;
}

std::string checked_name(const Json& body) {
  const std::string name(trimmed(text_or_refuse(body, "name", INVALID_NAME)));
  const std::size_t length = characters(name);
  if (length < 1 || length > MOST_NAME_CHARACTERS || has_control_character(name)) {
    throw Refusal(400, INVALID_NAME);
  }
  return name;
}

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
    if (!number || *number < 0) throw Refusal(400, std::string("'") + name + "' must be a whole number of bytes");
    figures[name] = *number;
  }
  return figures;
}

Json refused_proof(const std::string& reason) { return Json{{"allowed", false}, {"reason", reason}}; }

// Everything a request is checked against and served from.
class DeviceApi {
 public:
  DeviceApi(ServiceStore& store, std::function<std::int64_t()> now) : store_(store), now_(std::move(now)) {}

  HttpResponse handle(HttpRequest& request) {
    try {
      return route(request);
    } catch (const Refusal& refusal) {
      return detail_answer(refusal.status(), refusal.what());
    } catch (const std::exception& error) {
      // The store's failures are the operator's to see; the client learns only that it failed.
      const auto* kinded = dynamic_cast<const Error*>(&error);
      std::cerr << "Zelvo Backup service: request failed: " << (kinded ? kinded->kind() : "Error") << ": "
                << error.what() << std::endl;
      return detail_answer(500, "The service failed; try again later");
    }
  }

 private:
  HttpResponse route(HttpRequest& request) {
    const std::string& path = request.target();
    if (path == "/api/device/enrol") return enrol(json_object_body(request));
    if (path == "/api/relay/request" || path == "/api/relay/poll" || path == "/api/relay/respond") {
      return detail_answer(501, "The relay is not available yet");
    }
    if (path == "/api/device/heartbeat") return heartbeat(caller(request), json_object_body(request));
    if (path == "/api/device/peers") return peers(caller(request), json_object_body(request));
    if (path == "/api/network/authorise") return authorise(caller(request), json_object_body(request));
    return detail_answer(404, "Not found");
  }

  // The device whose credential the request bears, refused when it or its account may not call.
  DeviceRecord caller(const HttpRequest& request) {
    const std::string authorization = request.header("Authorization").value_or("");
    if (!authorization.starts_with(BEARER) || authorization.size() == BEARER.size()) {
      throw Refusal(401, "Send this device's credential");
    }
    const auto device = store_.device_by_credential(sha256_hex(authorization.substr(BEARER.size())));
    if (!device) throw Refusal(401, "Unknown device credential");
    if (device->blocked) throw Refusal(403, "This device is blocked");
    const auto account = store_.find_account(device->account_id);
    if (!account || account->blocked) throw Refusal(403, "This account is blocked");
    if (!account->approved) throw Refusal(403, "This account is not approved");
    return *device;
  }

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
    const auto enrolled = store_.enrol(sha256_hex(code), now, std::move(device), sha256_hex(credential));
    if (!enrolled) throw Refusal(400, INVALID_CODE);
    return json_answer(200, Json{{"account_id", enrolled->account_id},
                                 {"device_id", enrolled->id},
                                 {"credential", credential}});
  }

  HttpResponse heartbeat(const DeviceRecord& device, const Json& body) {
    const Json figures = heartbeat_figures(body);
    const std::int64_t now = now_();
    store_.record_heartbeat(device.id, now, figures);
    return json_answer(200, Json{{"active", true}, {"server_time", now}});
  }

  HttpResponse peers(const DeviceRecord& device, const Json&) {
    Json list = Json::array();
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
    if (proof.target != device.id) return refused_proof("The proof is addressed to another device");
    const auto sender = store_.find_device(proof.sender);
    if (!sender) return refused_proof("Unknown sending device");
    if (sender->blocked) return refused_proof("The sending device is blocked");
    const auto account = store_.find_account(sender->account_id);
    if (!account || account->blocked || !account->approved) {
      return refused_proof("The sending device's account is blocked");
    }
    const std::int64_t now = now_();
    if (proof.timestamp < now - PROOF_WINDOW_SECONDS || proof.timestamp > now + PROOF_WINDOW_SECONDS) {
      return refused_proof("The proof's time is outside the accepted window");
    }
    if (!proof_signature_verifies(proof, sender->public_key)) return refused_proof("The signature does not verify");
    if (!store_.remember_nonce(proof.sender, proof.nonce, now, NONCE_MEMORY_SECONDS)) {
      return refused_proof("The proof was used already");
    }
    return Json{{"allowed", true}, {"account_id", account->id}};
  }

  ServiceStore& store_;
  std::function<std::int64_t()> now_;
};

std::int64_t system_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<HttpServer> make_service_server(ServiceStore& store, ServiceServerOptions options) {
  options.server.methods = {"POST"};
  options.server.refusal = refused_head_answer;
  auto api = std::make_shared<DeviceApi>(store, options.now ? std::move(options.now) : system_now);
  return std::make_unique<HttpServer>(options.server, [api](HttpRequest& request) { return api->handle(request); });
}

}  // namespace zelvo
