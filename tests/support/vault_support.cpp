/*
 * Turns a peer fixture into clients and a vault, and provides the manifests, error texts and store
 * snapshots that vault tests compare.
 */
#include "support/vault_support.h"

#include "common/errors.h"
#include "support/test_support.h"

namespace zelvo::testing {

std::vector<ClientPtr> clients_of(const Json& descriptors) {
  std::vector<ClientPtr> clients;
  for (const Json& descriptor : descriptors) clients.push_back(Client::from_descriptor(descriptor));
  return clients;
}

std::vector<ClientPtr> clients_of(const PeerFixture& peers) {
  return clients_of(peers.descriptors());
}

Vault vault_on(const PeerFixture& peers, std::int64_t contribution) {
  return Vault::create(clients_of(peers), contribution);
}

std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    // Other exception types pass through, so an unexpected one still fails the test.
    return std::string(error.kind()) + ": " + error.what();
  }
  return "no error";
}

Json manifest_of(const std::string& id, const std::string& created) {
  // The total of 0 bytes agrees with the empty file list.
  return Json{{"version", 1},
              {"id", id},
              {"created", created},
              {"retention_days", 30},
              {"copies_required", 3},
              {"files", Json::array()},
              {"directories", Json::array({"1-Documents"})},
              {"total_bytes", 0}};
}

Bytes sealed_manifest(const Vault& vault, const Json& manifest, const std::string& id) {
  // The context comes from the id argument, not from the manifest's own "id", so a test can make
  // the two disagree.
  return vault.encrypt(encode(manifest), manifest_context(id));
}

std::map<fs::path, std::string> store_contents(const PeerFixture& peers) {
  std::map<fs::path, std::string> contents;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    for (const auto& entry : fs::recursive_directory_iterator(peers.store(i).root())) {
      // Keyed by full path, so files of the same name in two stores stay apart.
      if (entry.is_regular_file()) contents[entry.path()] = read_text(entry.path());
    }
  }
  return contents;
}

}  // namespace zelvo::testing
