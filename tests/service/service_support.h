// Helpers for the membership service's tests: devices whose keys and proofs the test makes
// itself through OpenSSL, and a fixture that serves the device API from a real SQLite file
// on loopback, with a clock the test sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/encoding.h"
#include "common/http_server.h"
#include "common/json.h"
#include "service/relay.h"
#include "service/relay_api.h"
#include "service/service_store.h"
#include "support/ed25519_signer.h"
#include "support/portable_support.h"

namespace zelvo::testing {

// A fresh Ed25519 key pair.
class DeviceKey : public Ed25519Signer {
 public:
  std::string public_key_base64() const { return base64_encode(public_key()); }
};

// The proof message as a signer writes it, escaped here by hand: no white space, the
// quotation mark and backslash after a backslash, \b \f \n \r \t, other characters below
// U+0020 and from U+007F up as \u and four lower-case hex digits (surrogate pairs past U+FFFF).
std::string handmade_proof_message(const std::string& sender, const std::string& target,
                                   const std::string& method, const std::string& path,
                                   const std::string& digest, std::int64_t timestamp,
                                   const std::string& nonce);

// What an authorise request carries: the four proof members, then target, method, path, digest.
struct ProofRequest {
  std::string sender;
  std::string target;
  std::int64_t timestamp = 0;
  std::string nonce;  // empty: a fresh random one
  std::string method = "PUT";
  std::string path = "/v1/objects/0123";
  std::string body = "stored bytes";

  Json signed_by(const DeviceKey& key) const;
};

struct EnrolledDevice {
  std::string account_id;
  std::string device_id;
  std::string credential;
  std::shared_ptr<DeviceKey> key;
};

struct ServiceReply {
  long status = 0;
  Json body;  // null when the answer is not JSON
  std::string text;
};

// What a fixture's service may be given instead of the defaults.
struct ServiceFixtureOptions {
  RelayTiming relay_timing{};  // for the relay engine and the relay's routes alike
  RelayPendingBounds relay_pending{};
};

class ServiceFixture {
 public:
  ServiceFixture();
  explicit ServiceFixture(ServiceFixtureOptions options);
  ~ServiceFixture();
  ServiceFixture(const ServiceFixture&) = delete;
  ServiceFixture& operator=(const ServiceFixture&) = delete;

  // Closes the server and the store, then opens both again on the same file.
  void restart();

  ServiceStore& store() { return *store_; }
  Relay& relay() { return *relay_; }
  std::uint16_t port() const { return server_->port(); }
  std::string url(const std::string& path) const;

  ServiceReply post(const std::string& path, const Json& body,
                    const std::optional<std::string>& credential = std::nullopt) const;
  ServiceReply post_text(const std::string& path, const std::string& body,
                         const std::vector<HttpHeader>& headers) const;
  // A relay call: JSON text as given, the device's credential, answers of up to the relay's
  // limit, and a wait long enough for any hold of the relay.
  ServiceReply relay_post(const std::string& path, const std::string& body, const std::string& credential) const;

  std::string make_account(const std::string& email, bool approved = true);
  // A code of the account, stored as its digest, expiring seconds_left after now.
  std::string make_code(const std::string& account_id, std::int64_t seconds_left = 3600);
  // A device enrolled over HTTP with a new key and code; fails the test unless it succeeds.
  EnrolledDevice enrol_device(const std::string& account_id, const std::string& name = "Study PC");
  // A heartbeat of the device at the current time; fails the test unless it succeeds.
  void heartbeat(const EnrolledDevice& device);

  std::atomic<std::int64_t> now{1767225600};

 private:
  void start();
  void stop();

  TempDir dir_;
  std::string database_url_;
  ServiceFixtureOptions options_;
  std::unique_ptr<ServiceStore> store_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

}  // namespace zelvo::testing
