// The request proofs that devices sign for each other's requests, as the service checks them:
// the members of an authorise request read into a proof, the proof message rebuilt from them
// byte for byte as the signer wrote it, and the signature checked with the sender's key.
#pragma once

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/json.h"
#include "common/peer_proof.h"

namespace zelvo {

struct ReceivedProof {
  std::string sender;  // the member device_id
  std::string target;
  std::string method;  // "GET" or "PUT"
  std::string path;
  std::string digest;  // SHA-256 of the body, 64 lower-case hex digits
  std::int64_t timestamp = 0;
  std::string nonce;   // 48 lower-case hex digits
  Bytes signature;     // the raw 64 bytes
};

// The proof in an authorise request. A member that is missing, of another type or of another
// form fails with InvalidInput "Malformed proof member 'NAME'"; members of other names are ignored.
ReceivedProof read_proof(const Json& request);

// The proof message of common/peer_proof.h for the proof's members, as its signer wrote it.
std::string proof_message(const ReceivedProof& proof);

// True when the proof's signature is the Ed25519 signature of its message by the key given as
// standard Base64 of its raw 32 bytes. A key that does not decode to one fails with InvalidInput.
bool proof_signature_verifies(const ReceivedProof& proof, const std::string& public_key_base64);

}  // namespace zelvo
