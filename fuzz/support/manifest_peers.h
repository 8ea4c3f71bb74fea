// Three real storage peers on loopback, two known chunks on them and a vault under a fixed
// key, for targets that hand the vault a hostile decrypted manifest. Each input is offered
// as the one snapshot SNAPSHOT_ID and withdrawn afterwards, together with any copy a repair
// added, so every input meets the peers in the same state.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/bytes.h"
#include "support/peer_fixture.h"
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

  Vault& vault() { return vault_; }
  // A folder that exists for the whole run, for restore destinations.
  const std::filesystem::path& work_folder() const { return work_.path(); }
  // Seals the manifest under SNAPSHOT_ID and stores it on the second peer only, so every
  // fetch first meets a peer without it.
  void offer(BytesView manifest);
  void withdraw();

 private:
  std::size_t threads_before_;
  testing::PeerFixture peers_;
  testing::TempDir work_;
  Vault vault_;
  std::string second_chunk_id_;
};

// The process's one set of peers, started on first use.
ManifestPeers& manifest_peers();

}  // namespace zelvo::fuzz
