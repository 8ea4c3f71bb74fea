/*
 * Wraps OpenSSL's EVP calls for SHA-256, AES-256-GCM and random bytes, plus a constant-time
 * comparison, and turns failures into the program's own exceptions. Sealing and opening share one
 * path: start_gcm checks sizes and prepares a context, add_associated feeds the data that is only
 * authenticated, transform runs the payload, and the caller deals with the tag. GCM fixes that
 * order, as associated data must go in before any payload. The fetched algorithm objects are
 * shared by all threads, while each operation has a context of its own.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "common/encoding.h"
#include "common/errors.h"

namespace zelvo {
namespace {

// Connection threads are detached and may still be ending when the process exits; OpenSSL's
// clean-up at exit would free state those threads still release. This must run before any
// other OpenSSL call, hence at start-up.
[[maybe_unused]] const bool openssl_kept_until_exit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// OpenSSL takes int lengths; longer inputs are fed in pieces of this size.
constexpr std::size_t PIECE = std::size_t{1} << 30;

[[noreturn]] void throw_openssl_error(const std::string& what) {
  // The oldest queued error is usually the root cause. The rest of this thread's queue is dropped,
  // so that a later failure does not report a stale entry.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message = what;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  throw IoError(message);
}

// Fetched once: an implicit lookup per call would search the provider tables each time.
const EVP_MD* sha256_md() {
  // If the fetch throws, the static stays uninitialised and the next call tries again. The object
  // is never freed, so threads still running at exit can use it.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throw_openssl_error("SHA-256 is not available");
    return fetched;
  }();
  return md;
}

const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (fetched == nullptr) throw_openssl_error("AES-256-GCM is not available");
    return fetched;
  }();
  return cipher;
}

const unsigned char* bytes_of(BytesView data) { return reinterpret_cast<const unsigned char*>(data.data()); }

// Runs on exceptions too; freeing the context also wipes the key material it holds.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

CipherContext start_gcm(BytesView key, BytesView nonce, bool encrypt) {
  // OpenSSL receives bare pointers and reads as many bytes as the cipher expects, so a shorter
  // view would be read past its end.
  if (key.size() != AES_KEY_BYTES) throw InvalidInput("AES-256-GCM needs a 32-byte key");
  if (nonce.size() != GCM_NONCE_BYTES) throw InvalidInput("AES-256-GCM needs a 12-byte nonce");
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw_openssl_error("Cannot create a cipher context");
  // 12 bytes is GCM's default nonce length, so no separate call sets it.
  if (EVP_CipherInit_ex2(context.get(), aes_256_gcm(), bytes_of(key), bytes_of(nonce), encrypt ? 1 : 0,
                         nullptr) != 1) {
    throw_openssl_error("Cannot start AES-256-GCM");
  }
  return context;
}

void add_associated(EVP_CIPHER_CTX* context, BytesView associated) {
  for (std::size_t at = 0; at < associated.size(); at += PIECE) {
    const std::size_t length = std::min(PIECE, associated.size() - at);
    int ignored = 0;
    // A null output pointer is what marks the input as associated data. Empty associated data
    // makes no call at all.
    if (EVP_CipherUpdate(context, nullptr, &ignored, bytes_of(associated) + at, static_cast<int>(length)) != 1) {
      throw_openssl_error("AES-256-GCM failed");
    }
  }
}

// GCM is a stream mode: output is exactly as long as input and is written as it goes.
void transform(EVP_CIPHER_CTX* context, BytesView input, char* output) {
  // The context carries its state from piece to piece, so the result equals that of a single call:
  // 2.5 GiB goes in as 1, 1 and 0.5 GiB.
  for (std::size_t at = 0; at < input.size(); at += PIECE) {
    const std::size_t length = std::min(PIECE, input.size() - at);
    int written = 0;
    if (EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(output + at), &written, bytes_of(input) + at,
                         static_cast<int>(length)) != 1) {
      throw_openssl_error("AES-256-GCM failed");
    }
  }
}

}  // namespace

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context;
  bool finished = false;
};

// The context is owned before anything else can throw, so a failed start leaks nothing.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context.reset(EVP_MD_CTX_new());
  if (!state_->context) throw_openssl_error("Cannot create a digest context");
  if (EVP_DigestInit_ex2(state_->context.get(), sha256_md(), nullptr) != 1) {
    throw_openssl_error("Cannot start SHA-256");
  }
}

// Defined here because unique_ptr can only delete State where the type is complete, and the header
// merely declares it.
Sha256::~Sha256() = default;

void Sha256::update(BytesView data) {
  if (state_->finished) throw StateError("SHA-256 digest was already finished");
  if (EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) != 1) throw_openssl_error("SHA-256 failed");
}

Digest Sha256::finish() {
  if (state_->finished) throw StateError("SHA-256 digest was already finished");
  // Set before the final call, so the object stays unusable even if that call fails.
  state_->finished = true;
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    throw_openssl_error("SHA-256 failed");
  }
  return digest;
}

std::string Sha256::finish_hex() {
  const Digest digest = finish();
  return to_hex(BytesView(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Digest sha256(BytesView data) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, sha256_md(), nullptr) != 1 ||
      length != digest.size()) {
    throw_openssl_error("SHA-256 failed");
  }
  return digest;
}

std::string sha256_hex(BytesView data) {
  const Digest digest = sha256(data);
  return to_hex(BytesView(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Bytes random_bytes(std::size_t count) {
  Bytes data(count, '\0');
  // A count of zero skips the loop and returns an empty string.
  for (std::size_t at = 0; at < count; at += PIECE) {
    const std::size_t length = std::min(PIECE, count - at);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(data.data() + at), static_cast<int>(length)) != 1) {
      throw_openssl_error("The secure random generator failed");
    }
  }
  return data;
}

std::string random_hex(std::size_t count) { return to_hex(random_bytes(count)); }

// The nonce is not part of the result, so the caller must keep it for opening, and must never use
// it twice with the same key. A 100-byte plaintext gives 116 bytes, with the tag at offset 100.
Bytes aes_gcm_seal(BytesView key, BytesView nonce, BytesView plaintext, BytesView associated) {
  CipherContext context = start_gcm(key, nonce, true);
  add_associated(context.get(), associated);
  Bytes sealed(plaintext.size() + GCM_TAG_BYTES, '\0');
  transform(context.get(), plaintext, sealed.data());
  int written = 0;
  // GCM has no final block, so this writes nothing, but it completes the tag that the next call
  // fetches.
  if (EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(sealed.data() + plaintext.size()),
                          &written) != 1 ||
      written != 0) {
    throw_openssl_error("AES-256-GCM failed");
  }
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_BYTES),
                          sealed.data() + plaintext.size()) != 1) {
    throw_openssl_error("AES-256-GCM failed");
  }
  return sealed;
}

Bytes aes_gcm_open(BytesView key, BytesView nonce, BytesView sealed, BytesView associated) {
  // Exactly 16 bytes is valid: the tag of an empty plaintext.
  if (sealed.size() < GCM_TAG_BYTES) throw InvalidInput("Encrypted data is shorter than its tag");
  CipherContext context = start_gcm(key, nonce, false);
  const BytesView ciphertext = sealed.substr(0, sealed.size() - GCM_TAG_BYTES);
  // Copied because the control call takes a non-const pointer.
  Bytes tag(sealed.substr(ciphertext.size()));
  // The expected tag must be in place before EVP_DecryptFinal_ex, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_BYTES), tag.data()) != 1) {
    throw_openssl_error("AES-256-GCM failed");
  }
  add_associated(context.get(), associated);
  Bytes plaintext(ciphertext.size(), '\0');
  transform(context.get(), ciphertext, plaintext.data());
  int written = 0;
  if (EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &written) != 1) {
    // Nothing of an unauthenticated plaintext may leave this function.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    // The exception carries no OpenSSL text, so queued errors are dropped here rather than left
    // for an unrelated failure.
    ERR_clear_error();
    throw AuthenticationFailure();
  }
  return plaintext;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Same amount of work as an equal-length comparison of a, so timing reveals only lengths.
    CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  // Two empty texts count as equal.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelvo
