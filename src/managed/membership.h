// An enrolled device's client of the membership service and the signer of its request proofs.
// Every peer request of the managed mode carries a proof: an Ed25519 signature by the sending
// device over a message that binds sender, target, method, path, the body's digest, the time
// and a random nonce. The receiving device hands a proof it got to authorise(), and the
// service names the account under which the request may touch storage.
// One Membership is shared by every thread of the managed agent: nothing per call is kept in
// it, the clock offset is atomic, and its calls, whatever their timeout, share one pool of
// kept connections to the service (safe for calls from many threads at once).
// Errors of call() and so of authorise(): a redirect is PeerError "Peer redirects are not
// allowed", any other status outside 200-299 an HttpStatusError with status and body, no
// connection or no answer in time an IoError, an answer past the limit InvalidInput
// "Oversized membership response", one that is not JSON InvalidInput with the parser's reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/bytes.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/peer_proof.h"

namespace zelvo {

inline constexpr std::size_t MEMBERSHIP_ANSWER_LIMIT = 65536;
inline constexpr std::size_t RELAY_ANSWER_LIMIT = 12582912;
inline constexpr std::chrono::seconds MEMBERSHIP_TIMEOUT{10};
inline constexpr const char* PROOF_HEADER = "X-Zelvo-Proof";

// A fresh Ed25519 key pair, each half the standard Base64 of its raw 32 bytes.
struct SigningKeyPair {
  std::string private_key;
  std::string public_key;
};
SigningKeyPair new_signing_key();

// The origin as kept: trailing "/" removed. InvalidInput "Membership service requires a trusted
// HTTPS origin" unless it is https (or, with allow_local, http on exactly 127.0.0.1), with no
// user, password, query or fragment and an empty or "/" path.
std::string trusted_origin(const std::string& origin, bool allow_local);

// The value of the proof header: standard Base64 of the proof record's compact JSON.
std::string proof_header_value(const Json& proof);

class Membership {
 public:
  // The origin is checked as trusted_origin() checks it, first; a private_key that is not strict
  // Base64 of a raw 32-byte Ed25519 key fails with InvalidInput too. HTTPS trusts the system's
  // roots (which SSL_CERT_FILE and SSL_CERT_DIR move); no proxy is ever used.
  Membership(const std::string& origin, std::string device_id, std::string credential,
             const std::string& private_key, bool allow_local = false);
  ~Membership();
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  const std::string& origin() const { return origin_; }
  const std::string& device_id() const { return device_id_; }
  bool allow_local() const { return allow_local_; }

  // The proof record {device_id, timestamp, nonce, signature} for a request of this device.
  Json proof(const std::string& target, const std::string& method, const std::string& path,
             BytesView body = {}) const;
  // POSTs payload to origin + path with the credential and returns the parsed answer. A stop
  // requested on `stop` ends the call at once with Interrupted.
  Json call(const std::string& path, const Json& payload, std::chrono::milliseconds timeout = MEMBERSHIP_TIMEOUT,
            std::size_t limit = MEMBERSHIP_ANSWER_LIMIT, std::stop_token stop = {}) const;
  // The account under which a received request may be served: NotAuthorised "Network request
  // not authorised" unless the service answers `allowed` as JSON true (a proof that is not an
  // object is refused so without asking), MissingField "'account_id'" when it names no account.
  std::string authorise(const Json& proof, const std::string& method, const std::string& path,
                        BytesView body = {}) const;
  // The same for a body whose digest is already taken.
  std::string authorise(const Json& proof, const std::string& method, const std::string& path,
                        const DigestedBytes& body) const;

  // The requests and connections of this membership's calls so far.
  HttpPoolCounters connection_counters() const { return opener_->pool().counters(); }

  // Service time minus local time, in seconds; set by heartbeats.
  double clock_offset() const { return clock_offset_.load(); }
  void set_clock_offset(double seconds) { clock_offset_.store(seconds); }
  // The local clock in seconds since the epoch, with its fraction; tests may replace it, before
  // the object is shared between threads.
  void set_clock(std::function<double()> clock);

 private:
  struct Signer;
  std::string origin_;
  std::string device_id_;
  std::string credential_;
  bool allow_local_;
  std::unique_ptr<Signer> signer_;
  std::unique_ptr<HttpClient> opener_;
  std::atomic<double> clock_offset_{0.0};
  std::function<double()> clock_;
};

}  // namespace zelvo
