// Helpers for tests that drive a Vault against real test peers: clients and vaults for a
// peer group, a failure as its "Kind: message" text, small snapshot manifests sealed the
// way a backup seals them, and a snapshot of every file the peers hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/json.h"
#include "peer/peer_client.h"
#include "support/peer_fixture.h"
#include "vault/vault.h"

namespace zelvo::testing {

std::vector<ClientPtr> clients_of(const Json& descriptors);
// A client for every peer of the group, in order.
std::vector<ClientPtr> clients_of(const PeerFixture& peers);
Vault vault_on(const PeerFixture& peers, std::int64_t contribution = GiB);

// "Kind: message" of the error that action raises, or "no error".
std::string failure_of(const std::function<void()>& action);

// A valid manifest of one empty folder and no files.
Json manifest_of(const std::string& id, const std::string& created);
// The manifest encrypted for the snapshot id it is stored under.
Bytes sealed_manifest(const Vault& vault, const Json& manifest, const std::string& id);

// Every file of every store with its content: what a write would change.
std::map<std::filesystem::path, std::string> store_contents(const PeerFixture& peers);

}  // namespace zelvo::testing
