#include "common/peer_proof.h"

#include "common/json.h"

namespace zelvo {

std::string proof_message(const std::string& sender, const std::string& target, const std::string& method,
                          const std::string& path, const std::string& digest, std::int64_t timestamp,
                          const std::string& nonce) {
  // The one JSON writer's compact form is exactly the escaping the message needs.
  const Json elements = Json::array({PROOF_TAG, sender, target, method, path, digest, timestamp, nonce});
  return write_json(elements, JsonForm::compact);
}

}  // namespace zelvo
