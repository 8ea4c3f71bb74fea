// Account passwords as the service stores them: scrypt through OpenSSL, with a random salt per
// account, written as "scrypt$N$r$p$SALT$HASH" (salt and hash in standard Base64) so that
// stronger parameters can come later without breaking the hashes already stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo {

inline constexpr std::size_t MIN_PASSWORD_CHARACTERS = 10;

// A new hash of the password with a fresh salt; IoError when OpenSSL cannot compute it.
std::string hash_password(std::string_view password);

// Whether the password matches the stored hash. An empty or malformed hash, or one whose
// parameters pass what this program would ever write, matches nothing.
bool verify_password(std::string_view password, std::string_view stored_hash);

}  // namespace zelvo
