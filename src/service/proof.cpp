#include "service/proof.h"

#include <algorithm>
#include <string_view>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"

namespace zelvo {

namespace {

bool is_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

[[noreturn]] void malformed(const std::string& member) {
  throw InvalidInput("Malformed proof member '" + member + "'");
}

const std::string& text_member(const Json& request, const std::string& member) {
  const auto found = request.find(member);
  if (found == request.end() || !found->is_string()) malformed(member);
  return found->get_ref<const std::string&>();
}

std::int64_t timestamp_member(const Json& request) {
  const auto found = request.find("timestamp");
  const auto value = found == request.end() ? std::nullopt : whole_number(*found);
  if (!value) malformed("timestamp");
  return *value;
}

Bytes signature_member(const Json& request) {
  const std::string& text = text_member(request, "signature");
  Bytes raw;
  try {
    raw = base64_decode(text);
  } catch (const InvalidInput&) {
    malformed("signature");
  }
  if (raw.size() != ED25519_SIGNATURE_BYTES) malformed("signature");
  return raw;
}

}  // namespace

ReceivedProof read_proof(const Json& request) {
  ReceivedProof proof;
  proof.sender = text_member(request, "device_id");
  proof.timestamp = timestamp_member(request);
  proof.nonce = text_member(request, "nonce");
  if (!is_lower_hex(proof.nonce, PROOF_NONCE_HEX_DIGITS)) malformed("nonce");
  proof.signature = signature_member(request);
  proof.target = text_member(request, "target");
  proof.method = text_member(request, "method");
  if (proof.method != "GET" && proof.method != "PUT") malformed("method");
  proof.path = text_member(request, "path");
  proof.digest = text_member(request, "digest");
  if (!is_identifier(proof.digest)) malformed("digest");
  return proof;
}

std::string proof_message(const ReceivedProof& proof) {
  return proof_message(proof.sender, proof.target, proof.method, proof.path, proof.digest, proof.timestamp,
                       proof.nonce);
}

bool proof_signature_verifies(const ReceivedProof& proof, const std::string& public_key_base64) {
  const Ed25519PublicKey key(base64_decode(public_key_base64));
  try {
    key.verify(proof_message(proof), proof.signature);
    return true;
  } catch (const AuthenticationFailure&) {
    return false;
  }
}

}  // namespace zelvo
