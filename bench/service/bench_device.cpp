/*
 * Plays the client side of a device: makes an Ed25519 key, enrols its public half over HTTP, then
 * signs proofs with it. enrol_device comes first, because send_heartbeat and proof_record work
 * with the ids, credential and key it returns. A proof signs one exact JSON text, assembled by
 * hand so that spacing, order and escapes are fixed.
 */
#include "bench_device.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"

namespace zelvo::bench {

namespace {

constexpr const char* PROOF_TAG = "zelvo-peer-v1";
constexpr std::size_t NONCE_BYTES = 24;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* unsigned_bytes(BytesView data) { return reinterpret_cast<const unsigned char*>(data.data()); }

// A JSON string of ASCII text: quotation mark and backslash after a backslash, the five short
// escapes, every other control character (and DEL) as \u00xx.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would slip past the ASCII check
    // below.
    const auto code = static_cast<unsigned char>(c);
    if (code >= 0x80) throw InvalidInput("proof text must be ASCII: " + to_hex(text));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (code < 0x20 || code == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", code);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Json answer_json(const LoopbackAnswer& answer, const std::string& call) {
  if (answer.status != 200) {
    // The body is cut to 300 characters so that a long error page doesn't swamp the message.
    throw StateError(call + " answered " + std::to_string(answer.status) + ": " + answer.body.substr(0, 300));
  }
  return parse_json(answer.body);
}

}  // namespace

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!key_) throw StateError("Ed25519 key generation failed");
}

std::string SigningKey::public_key_base64() const {
  Bytes raw(32, '\0');
  // Goes in as the buffer's size and comes back as the bytes written, so a key that isn't 32 bytes
  // raw is refused.
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
      length != raw.size()) {
    throw StateError("Ed25519 public key export failed");
  }
  return base64_encode(raw);
}

// Each call has its own context and shares only the key, which lets several threads sign at once.
// Ed25519 does its own hashing, so no digest is named and the whole message goes through one
// EVP_DigestSign call.
Bytes SigningKey::sign(BytesView message) const {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Bytes signature(64, '\0');
  std::size_t length = signature.size();
  if (!context ||
      EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     unsigned_bytes(message), message.size()) != 1 ||
      length != signature.size()) {
    throw StateError("Ed25519 signing failed");
  }
  return signature;
}

// Posts without a credential, since the answer is what supplies one. Only the public key is sent;
// the pair stays in the returned device.
BenchDevice enrol_device(const LoopbackOrigin& service, const std::string& code, const std::string& name) {
  BenchDevice device;
  auto key = std::make_shared<SigningKey>();
  const Json request{{"code", code}, {"name", name}, {"public_key", key->public_key_base64()}, {"version", "0.3.3"}};
  const Json answer =
      answer_json(post_json(service, "/api/device/enrol", write_json(request, JsonForm::compact), std::nullopt),
                  "enrolment");
  device.account_id = answer.at("account_id");
  device.device_id = answer.at("device_id");
  device.credential = answer.at("credential");
  device.key = std::move(key);
  return device;
}

void send_heartbeat(const LoopbackOrigin& service, const BenchDevice& device) {
  const Json request{{"version", "0.3.3"}, {"allocated_bytes", 0}, {"stored_bytes", 0}, {"backup_bytes", 0}};
  answer_json(post_json(service, "/api/device/heartbeat", write_json(request, JsonForm::compact), device.credential),
              "heartbeat");
}

std::string proof_message(const std::string& sender, const std::string& target, const std::string& method,
                          const std::string& path, const std::string& digest, std::int64_t timestamp,
                          const std::string& nonce) {
  // No spaces between elements, and the timestamp is a bare number: 5 is written as 5, not "5".
  // Any change here changes what is signed.
  return "[" + quoted(PROOF_TAG) + "," + quoted(sender) + "," + quoted(target) + "," + quoted(method) + "," +
         quoted(path) + "," + quoted(digest) + "," + std::to_string(timestamp) + "," + quoted(nonce) + "]";
}

Json proof_record(const BenchDevice& sender, const std::string& target, const std::string& method,
                  const std::string& path, BytesView body) {
  // The record must carry the same timestamp and nonce that went into the signed text. Target,
  // method, path and digest are signed too but not returned, so the caller sends them alongside,
  // as authorise_request does.
  const std::int64_t timestamp = unix_seconds();
  const std::string nonce = random_hex(NONCE_BYTES);
  const std::string message = proof_message(sender.device_id, target, method, path, sha256_hex(body), timestamp, nonce);
  return Json{{"device_id", sender.device_id},
              {"timestamp", timestamp},
              {"nonce", nonce},
              {"signature", base64_encode(sender.key->sign(message))}};
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace zelvo::bench
