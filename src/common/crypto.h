// Thin wrappers over OpenSSL: digests, authenticated encryption, randomness, comparison.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.h"

namespace zelvo {

using Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256, for data that is read a block at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(BytesView data);
  Digest finish();             // the object may not be updated afterwards
  std::string finish_hex();    // lower-case hex of finish()

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest sha256(BytesView data);
std::string sha256_hex(BytesView data);

// Bytes viewed together with their SHA-256, hashed once for every check that needs it (a
// megabyte costs half a millisecond). The bytes must outlive the view.
class DigestedBytes {
 public:
  explicit DigestedBytes(BytesView bytes) : bytes_(bytes), sha256_hex_(zelvo::sha256_hex(bytes)) {}
  BytesView bytes() const { return bytes_; }
  const std::string& sha256_hex() const { return sha256_hex_; }

 private:
  BytesView bytes_;
  std::string sha256_hex_;
};

// Bytes from the operating system's cryptographically secure generator.
Bytes random_bytes(std::size_t count);
// count random bytes as lower-case hex (2 * count characters).
std::string random_hex(std::size_t count);

inline constexpr std::size_t AES_KEY_BYTES = 32;
inline constexpr std::size_t GCM_NONCE_BYTES = 12;
inline constexpr std::size_t GCM_TAG_BYTES = 16;

// AES-256-GCM: returns ciphertext followed by the 16-byte tag.
Bytes aes_gcm_seal(BytesView key, BytesView nonce, BytesView plaintext, BytesView associated);
// Input is ciphertext followed by the tag; a tag that does not verify fails with
// AuthenticationFailure, input shorter than a tag with InvalidInput.
Bytes aes_gcm_open(BytesView key, BytesView nonce, BytesView sealed, BytesView associated);

// Compares in time that depends only on the lengths, never on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// An Ed25519 public key taken from its raw 32 bytes; any other length fails with InvalidInput,
// so a caller can refuse a bad key before it has anything to verify.
class Ed25519PublicKey {
 public:
  explicit Ed25519PublicKey(BytesView raw);
  ~Ed25519PublicKey();
  Ed25519PublicKey(Ed25519PublicKey&& other) noexcept;
  Ed25519PublicKey& operator=(Ed25519PublicKey&& other) noexcept;
  Ed25519PublicKey(const Ed25519PublicKey&) = delete;
  Ed25519PublicKey& operator=(const Ed25519PublicKey&) = delete;

  // AuthenticationFailure unless signature is this key's signature of message; a signature that
  // is not 64 bytes long fails the same way.
  void verify(BytesView message, BytesView signature) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelvo
