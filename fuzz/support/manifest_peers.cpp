#include "support/manifest_peers.h"

#include <cstdio>
#include <cstdlib>

#include "common/crypto.h"
#include "common/json.h"
#include "peer/peer_client.h"
#include "peer/peer_server.h"
#include "support/connection_threads.h"

namespace zelvo::fuzz {

namespace {

constexpr std::size_t PEER_COUNT = 3;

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

ManifestPeers::ManifestPeers() : threads_before_(running_threads()) {
  for (std::size_t i = 0; i < PEER_COUNT; ++i) {
    std::filesystem::path root = stores_folder_ / ("peer-" + std::to_string(i + 1));
    stores_.push_back(std::make_shared<Store>(root, random_hex(32), 64 * MiB, 0));
  }
  Bytes first = sealed_chunk(FIRST_CHUNK);
  Bytes second = sealed_chunk(SECOND_CHUNK);
  second_chunk_id_ = sha256_hex(second);
  for (const auto& store : stores_) store->put("objects", sha256_hex(first), first);
  for (std::size_t i = 0; i < 2; ++i) stores_[i]->put("objects", second_chunk_id_, second);
  // The ids that inputs name, for whoever writes new ones by hand.
  if (std::getenv("ZELVO_FUZZ_SHOW_IDS")) {
    std::fprintf(stderr, "first chunk %s\nsecond chunk %s\n", sha256_hex(first).c_str(),
                 second_chunk_id_.c_str());
  }
}

ManifestPeers::~ManifestPeers() { stop_serving(); }

void ManifestPeers::offer(BytesView manifest) {
  start_serving();
  std::string id(SNAPSHOT_ID);
  stores_[1]->put("snapshots", id, vault_->encrypt(manifest, manifest_context(id)));
}

// Removed behind the stores' backs: a store never deletes, but these files are the harness's.
void ManifestPeers::withdraw() {
  std::error_code ignored;
  for (const auto& store : stores_) {
    std::filesystem::remove(store->path("snapshots", SNAPSHOT_ID), ignored);
  }
  std::filesystem::remove(stores_[2]->path("objects", second_chunk_id_), ignored);
  stop_serving();
}

// New ports every time, so no other program can have taken one in between; the vault is
// made anew to reach them.
void ManifestPeers::start_serving() {
  std::vector<ClientPtr> clients;
  for (const auto& store : stores_) {
    servers_.push_back(make_server(store));
    HttpServer* server = servers_.back().get();
    serving_.emplace_back([server] { server->serve(); });
    clients.push_back(Client::from_descriptor(
        Json{{"url", "http://127.0.0.1:" + std::to_string(server->port())},
             {"token", store->token()},
             {"peer_id", store->id()}}));
  }
  vault_.emplace(fixed_key(), std::move(clients), GiB);
}

// A stopped server lets its waiting threads go at once and each busy one after its
// connection; the input ends only when all are gone.
void ManifestPeers::stop_serving() {
  vault_.reset();
  for (const auto& server : servers_) server->stop();
  for (std::thread& thread : serving_) thread.join();
  for (const auto& server : servers_) server->close();
  serving_.clear();
  servers_.clear();
  wait_for_threads(threads_before_);
}

ManifestPeers& manifest_peers() {
  static ManifestPeers instance;
  return instance;
}

}  // namespace zelvo::fuzz
