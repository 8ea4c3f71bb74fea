// The peers are the catalogue: a vault keeps no list of its snapshots and rebuilds it from
// whatever the reachable peers hold, keeping only the manifests its key authenticates.
#include <algorithm>
#include <set>

#include "common/encoding.h"
#include "common/errors.h"
#include "vault/vault.h"

namespace zelvo {

namespace {

constexpr std::string_view SNAPSHOT_KIND = "snapshots";

[[noreturn]] void refuse_manifest() { throw InvalidInput("Unsupported or mismatched snapshot"); }

Json parse_manifest(const Bytes& plaintext) {
  try {
    return parse_json(plaintext);
  } catch (const InvalidInput&) {
    refuse_manifest();
  }
}

bool is_version_one(const Json& manifest) {
  auto version = manifest.find("version");
  return version != manifest.end() && version->is_number_integer() && *version == 1;
}

bool names_snapshot(const Json& manifest, std::string_view snapshot_id) {
  auto id = manifest.find("id");
  return id != manifest.end() && id->is_string() &&
         id->get_ref<const std::string&>() == snapshot_id;
}

// A manifest without a text "created" sorts first rather than ending the listing.
std::string created_of(const Json& manifest) {
  auto created = manifest.find("created");
  if (created == manifest.end() || !created->is_string()) return {};
  return created->get<std::string>();
}

}  // namespace

Json Vault::manifest(std::string_view snapshot_id) {
  if (!is_identifier(snapshot_id)) throw InvalidInput("Invalid snapshot identifier");
  Json manifest = parse_manifest(fetch(SNAPSHOT_KIND, snapshot_id, manifest_context(snapshot_id)));
  if (!manifest.is_object() || !is_version_one(manifest) ||
      !names_snapshot(manifest, snapshot_id)) {
    refuse_manifest();
  }
  return manifest;
}

std::vector<Json> Vault::snapshots(bool require_all) {
  std::set<std::string> ids;
  std::size_t answered = 0;
  for (const ClientPtr& peer : peers_) {
    try {
      for (std::string& id : peer->snapshots()) ids.insert(std::move(id));
      ++answered;
    } catch (const PeerError&) {
    }
  }
  if (answered == 0) throw PeerError("No peers are available");
  if (require_all && answered != peers_.size()) {
    throw PeerError("All configured peers must be online to account for storage");
  }
  // Snapshots of other vaults, and those with no authentic copy in reach, drop out here.
  std::vector<Json> manifests;
  for (const std::string& id : ids) {
    try {
      manifests.push_back(manifest(id));
    } catch (const PeerError&) {
    }
  }
  std::stable_sort(manifests.begin(), manifests.end(),
                   [](const Json& a, const Json& b) { return created_of(a) < created_of(b); });
  return manifests;
}

}  // namespace zelvo
