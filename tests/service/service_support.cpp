/*
 * Runs the service in the test's own process and calls it over loopback HTTP, with proofs signed
 * over a JSON message assembled here by hand. Starting builds a chain of store, relay, server and
 * serving thread, each resting on the one before, and stopping takes it down from the far end.
 * Accounts and enrolment codes are written straight into the store, while enrolment and heartbeats
 * pass through the HTTP routes. The test's thread and the server's clock callback share one atomic
 * time.
 */
#include "service/service_support.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <stdexcept>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/http_client.h"
#include "service/routes.h"

namespace zelvo::testing {

namespace {

const unsigned char* bytes_of(BytesView data) { return reinterpret_cast<const unsigned char*>(data.data()); }

std::string hex4(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "\\u%04x", value);
  return text;
}

// The next code point of valid UTF-8 text at position, which moves past it.
unsigned next_code_point(const std::string& text, std::size_t& position) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and spoil
  // the comparisons and shifts.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned first = byte(position);
  // The lead byte tells how many continuation bytes follow, and the mask keeps its payload bits.
  // For E2 82 AC, extra is 2 and the mask 0x0F, so value goes 0x2, 0x82, 0x20AC.
  std::size_t extra = first < 0x80 ? 0 : first < 0xE0 ? 1 : first < 0xF0 ? 2 : 3;
  unsigned value = extra == 0 ? first : first & (0x3F >> extra);
  for (std::size_t i = 1; i <= extra; ++i) value = (value << 6) | (byte(position + i) & 0x3F);
  position += extra + 1;
  return value;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  // No increment here: next_code_point moves position on by one to four bytes.
  for (std::size_t position = 0; position < text.size();) {
    const unsigned c = next_code_point(text, position);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0xFFFF)) {
          out += hex4(c);
        } else if (c > 0xFFFF) {
          out += hex4(0xD800 + ((c - 0x10000) >> 10));
          out += hex4(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
          // Only 0x20 to 0x7E arrive here, so the cast to one char loses nothing.
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string digest_hex(BytesView data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes_of(data), data.size(), digest);
  return to_hex(BytesView(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// The signature covers these exact bytes, so member order matters, and the timestamp stands as a
// bare number among quoted strings.
std::string handmade_proof_message(const std::string& sender, const std::string& target,
                                   const std::string& method, const std::string& path,
                                   const std::string& digest, std::int64_t timestamp,
                                   const std::string& nonce) {
  return "[" + quoted("zelvo-peer-v1") + "," + quoted(sender) + "," + quoted(target) + "," + quoted(method) +
         "," + quoted(path) + "," + quoted(digest) + "," + std::to_string(timestamp) + "," + quoted(nonce) + "]";
}

// The nonce is settled once, so the signed message and the returned member agree. The key is not
// matched against sender, so a test can sign in another device's name.
Json ProofRequest::signed_by(const DeviceKey& key) const {
  const std::string used_nonce = nonce.empty() ? random_hex(24) : nonce;
  const std::string digest = digest_hex(body);
  const std::string message = handmade_proof_message(sender, target, method, path, digest, timestamp, used_nonce);
  return Json{{"device_id", sender},  {"timestamp", timestamp}, {"nonce", used_nonce},
              {"signature", base64_encode(key.sign(message))},
              {"target", target},     {"method", method},       {"path", path},
              {"digest", digest}};
}

ServiceFixture::ServiceFixture() : ServiceFixture(ServiceFixtureOptions{}) {}

// dir_ is declared before database_url_, so the directory exists when the path is built from it.
ServiceFixture::ServiceFixture(ServiceFixtureOptions options)
    : database_url_("sqlite:" + (dir_ / "service.sqlite3").string()), options_(options) {
  start();
}

// The thread has to be joined before the members go, as destroying a joinable std::thread ends the
// process.
ServiceFixture::~ServiceFixture() { stop(); }

void ServiceFixture::start() {
  store_ = open_service_store(database_url_);
  ServiceServerOptions options;
  // Read through the fixture at each call, so a change to now reaches the running server without a
  // restart.
  options.now = [this] { return now.load(); };
  options.relay_timing = options_.relay_timing;
  options.relay_pending = options_.relay_pending;
  relay_ = open_relay(database_url_, *store_, options_.relay_timing);
  server_ = make_service_server(*store_, *relay_, options);
  serving_ = std::thread([this] { server_->serve(); });
}

// Joining comes before server_.reset() because the thread is still inside a call on that object.
// The relay and store go after the server that was given them.
void ServiceFixture::stop() {
  relay_->close();
  server_->close();
  serving_.join();
  server_.reset();
  relay_.reset();
  store_.reset();
}

// References taken earlier from store() or relay() dangle after this, since both objects are
// replaced.
void ServiceFixture::restart() {
  stop();
  start();
}

std::string ServiceFixture::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// Sends just the headers given, adding none here, so a test can leave out or distort the content
// type or credential.
ServiceReply ServiceFixture::post_text(const std::string& path, const std::string& body,
                                       const std::vector<HttpHeader>& headers) const {
  const HttpClient client(HttpClientOptions{});
  HttpExchange exchange;
  exchange.method = "POST";
  exchange.url = url(path);
  exchange.headers = headers;
  exchange.body = body;
  const HttpReply reply = client.send(exchange);
  ServiceReply result{reply.status, nullptr, reply.body};
  // An answer that is not JSON is no failure here: body stays null and text keeps the raw answer.
  // Errors from send() lie outside the try and reach the caller.
  try {
    result.body = parse_json(reply.body);
  } catch (const std::exception&) {
    result.body = nullptr;
  }
  return result;
}

ServiceReply ServiceFixture::relay_post(const std::string& path, const std::string& body,
                                        const std::string& credential) const {
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(120000);
  options.max_body = 2 * RELAY_BODY_LIMIT;
  HttpExchange exchange;
  exchange.method = "POST";
  exchange.url = url(path);
  exchange.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + credential}};
  exchange.body = body;
  const HttpReply reply = HttpClient(options).send(exchange);
  ServiceReply result{reply.status, nullptr, reply.body};
  try {
    result.body = parse_json(reply.body);
  } catch (const std::exception&) {
    result.body = nullptr;
  }
  return result;
}

// Without a credential no Authorization header is sent at all, whereas an empty string still sends
// one.
ServiceReply ServiceFixture::post(const std::string& path, const Json& body,
                                  const std::optional<std::string>& credential) const {
  std::vector<HttpHeader> headers{{"Content-Type", "application/json"}};
  if (credential) headers.push_back({"Authorization", "Bearer " + *credential});
  return post_text(path, write_json(body, JsonForm::compact), headers);
}

std::string ServiceFixture::make_account(const std::string& email, bool approved) {
  return store_->create_account(email, "", approved, now.load());
}

// The caller gets the plain code and the store only its digest. A negative seconds_left makes a
// code that has already expired: -1 stores now - 1.
std::string ServiceFixture::make_code(const std::string& account_id, std::int64_t seconds_left) {
  const std::string code = "code-" + random_hex(10);
  store_->add_code(digest_hex(code), account_id, now.load() + seconds_left);
  return code;
}

EnrolledDevice ServiceFixture::enrol_device(const std::string& account_id, const std::string& name) {
  EnrolledDevice device;
  device.key = std::make_shared<DeviceKey>();
  const ServiceReply reply = post("/api/device/enrol", Json{{"code", make_code(account_id)},
                                                            {"name", name},
                                                            {"public_key", device.key->public_key_base64()},
                                                            {"version", "0.3.3"}});
  // ADD_FAILURE does not stop the test, so the caller goes on with a device that has a key but
  // empty ids and credential.
  if (reply.status != 200 || !reply.body.is_object()) {
    ADD_FAILURE() << "enrolment failed: " << reply.status << " " << reply.text;
    return device;
  }
  device.account_id = reply.body.value("account_id", "");
  device.device_id = reply.body.value("device_id", "");
  device.credential = reply.body.value("credential", "");
  return device;
}

void ServiceFixture::heartbeat(const EnrolledDevice& device) {
  const ServiceReply reply = post("/api/device/heartbeat", Json{{"version", "0.3.3"}}, device.credential);
  EXPECT_EQ(reply.status, 200) << reply.text;
}

}  // namespace zelvo::testing
