// Devices of the bench's own, as a real client makes them: an Ed25519 key through OpenSSL,
// enrolled over HTTP with an operator's code, and proofs signed for each request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/json.h"
#include "common/openssl_handles.h"
#include "loopback_http.h"

namespace zelvo::bench {

class SigningKey {
 public:
  SigningKey();  // a fresh key pair
  std::string public_key_base64() const;  // standard Base64 of the raw 32 bytes
  Bytes sign(BytesView message) const;    // safe from several threads at once

 private:
  KeyPtr key_;
};

struct BenchDevice {
  std::string account_id;
  std::string device_id;
  std::string credential;
  std::shared_ptr<const SigningKey> key;
};

// Enrols a new device with code; StateError unless the service answers 200 with the three members.
BenchDevice enrol_device(const LoopbackOrigin& service, const std::string& code, const std::string& name);
// A heartbeat at the service's clock; StateError unless it is answered 200.
void send_heartbeat(const LoopbackOrigin& service, const BenchDevice& device);

// The compact JSON text of [tag, sender, target, method, path, digest, timestamp, nonce] as a
// signer writes it. The bench signs only ASCII ids and paths; other text fails with InvalidInput.
std::string proof_message(const std::string& sender, const std::string& target, const std::string& method,
                          const std::string& path, const std::string& digest, std::int64_t timestamp,
                          const std::string& nonce);

// A fresh proof record (device_id, timestamp, nonce, signature) by sender for a request to
// target, stamped with the local clock.
Json proof_record(const BenchDevice& sender, const std::string& target, const std::string& method,
                  const std::string& path, BytesView body);

std::int64_t unix_seconds();

}  // namespace zelvo::bench
