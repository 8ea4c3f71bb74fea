#include "service/password.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/openssl_handles.h"

namespace zelvo {

namespace {

using KdfPtr = std::unique_ptr<EVP_KDF, Freer<EVP_KDF, EVP_KDF_free>>;
using KdfContextPtr = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

constexpr std::string_view SCHEME = "scrypt";
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t HASH_BYTES = 32;

struct ScryptParameters {
  std::uint64_t n = std::uint64_t{1} << 15;
  std::uint32_t r = 8;
  std::uint32_t p = 1;
};

// What a stored hash may ask for before it is taken as malformed: it is the cost of each
// sign-in, so a damaged row must not make one take minutes or gigabytes.
constexpr std::uint64_t MOST_N = std::uint64_t{1} << 20;
constexpr std::uint32_t MOST_R = 32;
constexpr std::uint32_t MOST_P = 16;

Bytes scrypt(std::string_view password, BytesView salt, const ScryptParameters& parameters) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  if (!kdf) throw IoError("The scrypt function is not available");
  KdfContextPtr context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) throw IoError("The scrypt function could not be started");
  std::uint64_t n = parameters.n;
  std::uint32_t r = parameters.r;
  std::uint32_t p = parameters.p;
  // The working memory is 128 * r * N bytes, plus a little; OpenSSL's default cap is just short.
  std::uint64_t most_memory = 256 * static_cast<std::uint64_t>(r) * n + 1024 * 1024;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &most_memory),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(HASH_BYTES, '\0');
  if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     params) != 1)
    throw IoError("The password could not be hashed");
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

template <class Number>
std::optional<Number> positive_number(std::string_view text, Number most) {
  Number value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > most)
    return std::nullopt;
  return value;
}

struct StoredHash {
  ScryptParameters parameters;
  Bytes salt;
  Bytes hash;
};

std::optional<StoredHash> parse_stored_hash(std::string_view text) {
  const std::vector<std::string_view> parts = split(text, '$');
  if (parts.size() != 6 || parts[0] != SCHEME) return std::nullopt;
  auto n = positive_number<std::uint64_t>(parts[1], MOST_N);
  auto r = positive_number<std::uint32_t>(parts[2], MOST_R);
  auto p = positive_number<std::uint32_t>(parts[3], MOST_P);
  if (!n || !r || !p || (*n & (*n - 1)) != 0 || *n < 2) return std::nullopt;
  try {
    StoredHash stored{{*n, *r, *p}, base64_decode(parts[4]), base64_decode(parts[5])};
    if (stored.salt.empty() || stored.hash.size() != HASH_BYTES) return std::nullopt;
    return stored;
  } catch (const InvalidInput&) {
    return std::nullopt;
  }
}

}  // namespace

std::string hash_password(std::string_view password) {
  const ScryptParameters parameters;
  const Bytes salt = random_bytes(SALT_BYTES);
  return std::string(SCHEME) + "$" + std::to_string(parameters.n) + "$" +
         std::to_string(parameters.r) + "$" + std::to_string(parameters.p) + "$" +
         base64_encode(salt) + "$" + base64_encode(scrypt(password, salt, parameters));
}

bool verify_password(std::string_view password, std::string_view stored_hash) {
  const std::optional<StoredHash> stored = parse_stored_hash(stored_hash);
  if (!stored) return false;
  const Bytes computed = scrypt(password, stored->salt, stored->parameters);
  return CRYPTO_memcmp(computed.data(), stored->hash.data(), HASH_BYTES) == 0;
}

}  // namespace zelvo
