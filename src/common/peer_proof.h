// The message that a managed device signs for each peer request, and that the membership
// service rebuilds to check the signature. Signer and verifier call this one writer, so the
// bytes they see can never drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvo {

inline constexpr const char* PROOF_TAG = "zelvo-peer-v1";
inline constexpr std::size_t PROOF_NONCE_BYTES = 24;
inline constexpr std::size_t PROOF_NONCE_HEX_DIGITS = 2 * PROOF_NONCE_BYTES;

// The compact JSON text of [tag, sender, target, method, path, digest, timestamp, nonce]: no
// white space, the integer in plain decimal, and pure ASCII (every character from U+007F up,
// and every control character without a short escape, as \u and four lower-case hex digits).
// Text that is not valid UTF-8 fails with InvalidInput.
std::string proof_message(const std::string& sender, const std::string& target, const std::string& method,
                          const std::string& path, const std::string& digest, std::int64_t timestamp,
                          const std::string& nonce);

}  // namespace zelvo
