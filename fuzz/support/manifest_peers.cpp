#include "support/manifest_peers.h"

#include <cstdio>

#include "common/crypto.h"
#include "support/connection_threads.h"
#include "support/vault_support.h"

namespace zelvo::fuzz {

namespace {

const Bytes& fixed_key() {
  static const Bytes key(AES_KEY_BYTES, '\x42');
  return key;
}

// Chunks are sealed under a fixed nonce so their ids stay the same from run to run and the
// committed inputs can name them; nothing secret is ever sealed under this key.
Bytes sealed_chunk(BytesView plaintext) {
  Bytes nonce(GCM_NONCE_BYTES, '\x01');
  return nonce + aes_gcm_seal(fixed_key(), nonce, plaintext, CHUNK_CONTEXT);
}

}  // namespace

ManifestPeers::ManifestPeers()
    : threads_before_(running_threads()), peers_(3), vault_(fixed_key(), testing::clients_of(peers_), GiB) {
  Bytes first = sealed_chunk(FIRST_CHUNK);
  Bytes second = sealed_chunk(SECOND_CHUNK);
  second_chunk_id_ = sha256_hex(second);
  for (std::size_t i = 0; i < peers_.size(); ++i) peers_.store(i).put("objects", sha256_hex(first), first);
  for (std::size_t i = 0; i < 2; ++i) peers_.store(i).put("objects", second_chunk_id_, second);
  // The ids that inputs name, for whoever writes new ones by hand.
  if (std::getenv("ZELVO_FUZZ_SHOW_IDS")) {
    std::fprintf(stderr, "first chunk %s\nsecond chunk %s\n", sha256_hex(first).c_str(),
                 second_chunk_id_.c_str());
  }
}

ManifestPeers::~ManifestPeers() {
  for (std::size_t i = 0; i < peers_.size(); ++i) peers_.take_offline(i);
  wait_for_threads(threads_before_);
}

void ManifestPeers::offer(BytesView manifest) {
  std::string id(SNAPSHOT_ID);
  peers_.store(1).put("snapshots", id, vault_.encrypt(manifest, manifest_context(id)));
}

// Removed behind the stores' backs: a store never deletes, but these files are the harness's.
void ManifestPeers::withdraw() {
  std::error_code ignored;
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    std::filesystem::remove(peers_.store(i).path("snapshots", SNAPSHOT_ID), ignored);
  }
  std::filesystem::remove(peers_.store(2).path("objects", second_chunk_id_), ignored);
}

ManifestPeers& manifest_peers() {
  static ManifestPeers instance;
  return instance;
}

}  // namespace zelvo::fuzz
