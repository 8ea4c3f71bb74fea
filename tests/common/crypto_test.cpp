/*
 * Known answers check SHA-256 and AES-GCM, and further tests cover misuse, random bytes and the
 * comparison of secrets. The digest table serves both the one-shot and the incremental hash, so
 * the two must agree with each other as well. For AES-GCM the tests separate two kinds of failure:
 * arguments of the wrong size give InvalidInput, while well-sized data that does not verify gives
 * AuthenticationFailure. Keys, digests and ciphertexts are written as hexadecimal text and
 * converted for each call.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/errors.h"

namespace zelvo {
namespace {

struct DigestCase {
  const char* name;
  std::string data;
  const char* digest;
};

// The 448-bit text is 56 bytes long. With the padding byte and the 8-byte length that makes 65,
// one more than a block, so the padding needs a second block.
std::vector<DigestCase> nist_vectors() {
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256, OneShotMatchesKnownVectors) {
  for (const auto& c : nist_vectors()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.data), c.digest);
    const Digest digest = sha256(c.data);
    // The digest holds raw bytes while BytesView works on char, hence the cast.
    EXPECT_EQ(to_hex(BytesView(reinterpret_cast<const char*>(digest.data()), digest.size())), c.digest);
  }
}

TEST(Sha256, IncrementalMatchesOneShotForAnySplit) {
  for (const auto& c : nist_vectors()) {
    // 1 and 3 leave partly filled blocks, 64 is exactly one block, and 65 shifts the block
    // boundary with every call. 100000 passes the short texts whole and the long one in ten
    // pieces.
    for (std::size_t piece : {1, 3, 64, 65, 100000}) {
      if (piece == 1 && c.data.size() > 1000) continue;  // a byte at a time is slow and adds nothing here
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      Sha256 hasher;
      // The empty text makes no update call at all, so finishing an unused hasher is covered too.
      // The last piece may be shorter, as substr stops at the end.
      for (std::size_t at = 0; at < c.data.size(); at += piece) hasher.update(BytesView(c.data).substr(at, piece));
      EXPECT_EQ(hasher.finish_hex(), c.digest);
    }
  }
}

TEST(Sha256, RefusesUseAfterFinish) {
  Sha256 hasher;
  hasher.update("abc");
  EXPECT_EQ(to_hex(BytesView(reinterpret_cast<const char*>(hasher.finish().data()), 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // After finish the hasher must refuse both further data and a second finish, so a caller cannot
  // take a wrong digest for a good one.
  EXPECT_THROW(hasher.update("more"), StateError);
  EXPECT_THROW(hasher.finish(), StateError);
}

struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* associated;
  // The tag is the last 32 hexadecimal digits, after the ciphertext; with an empty plaintext it is
  // all there is.
  const char* ciphertext_and_tag;
};

// Published AES-256-GCM test cases (the original GCM submission, cases 13, 14 and 16).
const GcmVector GCM_VECTORS[] = {
    {"empty plaintext", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"with associated data", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, MatchesPublishedVectorsBothWays) {
  for (const auto& v : GCM_VECTORS) {
    SCOPED_TRACE(v.name);
    const Bytes key = from_hex(v.key), nonce = from_hex(v.nonce), plaintext = from_hex(v.plaintext);
    const Bytes associated = from_hex(v.associated);
    // The same key, nonce and input give the same output, so the sealed text can be compared
    // exactly.
    EXPECT_EQ(to_hex(aes_gcm_seal(key, nonce, plaintext, associated)), v.ciphertext_and_tag);
    EXPECT_EQ(aes_gcm_open(key, nonce, from_hex(v.ciphertext_and_tag), associated), plaintext);
  }
}

TEST(AesGcm, AnyTamperingFailsAuthentication) {
  const Bytes key = random_bytes(AES_KEY_BYTES);
  const Bytes nonce = random_bytes(GCM_NONCE_BYTES);
  const Bytes plaintext = "chunk of a file";
  const Bytes associated = "manifest/v1/abc";
  const Bytes sealed = aes_gcm_seal(key, nonce, plaintext, associated);
  ASSERT_EQ(sealed.size(), plaintext.size() + GCM_TAG_BYTES);
  // The unchanged data must open first, or the failures below would prove nothing.
  ASSERT_EQ(aes_gcm_open(key, nonce, sealed, associated), plaintext);

  // The data is passed by value, so flipping one bit leaves the original intact for the other
  // cases.
  auto flipped = [](Bytes data, std::size_t at) {
    data[at] ^= 0x01;
    return data;
  };
  const struct {
    const char* name;
    Bytes key, nonce, sealed, associated;
  } cases[] = {
      {"ciphertext byte", key, nonce, flipped(sealed, 0), associated},
      {"tag byte", key, nonce, flipped(sealed, sealed.size() - 1), associated},
      {"associated data", key, nonce, sealed, flipped(associated, 3)},
      {"associated data missing", key, nonce, sealed, ""},
      {"nonce", key, flipped(nonce, 11), sealed, associated},
      {"key", flipped(key, 0), nonce, sealed, associated},
      {"truncated ciphertext", key, nonce, sealed.substr(1), associated},
      {"tag alone", key, nonce, sealed.substr(plaintext.size()), associated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(aes_gcm_open(c.key, c.nonce, c.sealed, c.associated), AuthenticationFailure);
  }
}

TEST(AesGcm, RefusesMalformedArguments) {
  const Bytes key(AES_KEY_BYTES, 'k'), nonce(GCM_NONCE_BYTES, 'n');
  // One byte less than a tag cannot be a sealed text, so the size check refuses it before any
  // decryption.
  EXPECT_THROW(aes_gcm_open(key, nonce, Bytes(GCM_TAG_BYTES - 1, 't'), ""), InvalidInput);
  EXPECT_THROW(aes_gcm_seal(Bytes(31, 'k'), nonce, "x", ""), InvalidInput);
  EXPECT_THROW(aes_gcm_seal(key, Bytes(16, 'n'), "x", ""), InvalidInput);
  // The sealed text here has an allowed length, so only the key, and in the next line the nonce,
  // can be the reason for the refusal.
  EXPECT_THROW(aes_gcm_open(Bytes(33, 'k'), nonce, Bytes(GCM_TAG_BYTES, 't'), ""), InvalidInput);
  EXPECT_THROW(aes_gcm_open(key, Bytes(8, 'n'), Bytes(GCM_TAG_BYTES, 't'), ""), InvalidInput);
}

TEST(RandomBytes, GivesTheRequestedAmountFreshEachTime) {
  EXPECT_TRUE(random_bytes(0).empty());
  const Bytes first = random_bytes(32), second = random_bytes(32);
  EXPECT_EQ(first.size(), 32u);
  // Two equal results of 32 random bytes are so unlikely that a match means the generator repeats
  // itself.
  EXPECT_NE(first, second);
  const std::string hex = random_hex(32);
  EXPECT_TRUE(is_identifier(hex)) << hex;
  EXPECT_NE(hex, random_hex(32));
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "Token", false},
      {"token", "tokens", false},
      {"tokens", "token", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace zelvo
