// A throwaway Ed25519 key for tests, made and used through OpenSSL directly so that the
// signatures do not depend on the verifier under test.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "common/bytes.h"
#include "common/openssl_handles.h"

namespace zelvo::testing {

// Each object generates its own key pair on construction and keeps it for life, so what sign
// returns verifies only against the public_key of the same object; a failing OpenSSL call throws.
class Ed25519Signer {
 public:
  Ed25519Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("test signer: Ed25519 key generation failed");
  }

  Bytes public_key() const {
    // A raw Ed25519 public key has 32 bytes. The length goes in as the room available and comes
    // back as the bytes written.
    Bytes raw(32, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != raw.size()) {
      throw std::runtime_error("test signer: public key export failed");
    }
    return raw;
  }

  Bytes sign(BytesView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Signatures have 64 bytes. No digest is named below because Ed25519 does its own hashing and
    // takes the whole message in one call.
    Bytes signature(64, '\0');
    std::size_t length = signature.size();
    if (!context ||
        EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != signature.size()) {
      throw std::runtime_error("test signer: signing failed");
    }
    return signature;
  }

 private:
  KeyPtr key_;
};

}  // namespace zelvo::testing
