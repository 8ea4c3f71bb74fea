// Three real storage peers on loopback, two known chunks on them and a vault under a fixed
// key, for targets that hand the vault a hostile decrypted manifest. Each input is offered
// as the one snapshot SNAPSHOT_ID and withdrawn afterwards, together with any copy a repair
// added, so every input meets the peers in the same state.
//
// The peers serve only from offer() to withdraw(), which waits until every connection thread
// of the input has ended. A server's threads outlive their connections for a while, and one
// that ends while the engine checks the input for leaks has its OpenSSL error queue taken
// for a leak.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/http_server.h"
#include "peer/store.h"
#include "support/test_support.h"
#include "vault/vault.h"

namespace zelvo::fuzz {

inline constexpr std::string_view SNAPSHOT_ID =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Held by all three peers.
inline constexpr std::string_view FIRST_CHUNK = "hello, world\n";
// Held by the first two peers only, so verification finds it short of copies.
inline constexpr std::string_view SECOND_CHUNK = "";

class ManifestPeers {
 public:
  ManifestPeers();
  ~ManifestPeers();
  ManifestPeers(const ManifestPeers&) = delete;
  ManifestPeers& operator=(const ManifestPeers&) = delete;

  // The vault of the current input: valid from offer() to withdraw().
  Vault& vault() { return *vault_; }
  // A folder that exists for the whole run, for restore destinations.
  const std::filesystem::path& work_folder() const { return work_.path(); }
  // Starts the peers, seals the manifest under SNAPSHOT_ID and stores it on the second peer
  // only, so every fetch first meets a peer without it.
  void offer(BytesView manifest);
  // Removes what the input added and stops the peers once their threads have ended.
  void withdraw();

 private:
  void start_serving();
  void stop_serving();

  std::size_t threads_before_;
  testing::TempDir stores_folder_;
  testing::TempDir work_;
  std::vector<std::shared_ptr<Store>> stores_;
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::vector<std::thread> serving_;
  std::optional<Vault> vault_;
  std::string second_chunk_id_;
};

// The process's one set of peers, made on first use.
ManifestPeers& manifest_peers();

}  // namespace zelvo::fuzz
