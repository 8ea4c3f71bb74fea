// The peers are the catalogue: a vault keeps no list of its snapshots and rebuilds it from
// whatever the reachable peers hold, keeping only the manifests its key authenticates. A
// manifest in parts is listed by its root alone; its parts are read only by those who walk it.
#include <algorithm>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/errors.h"
#include "vault/manifest_parts.h"
#include "vault/overlap.h"
#include "vault/vault.h"

namespace zelvo {

namespace {

constexpr std::string_view SNAPSHOT_KIND = "snapshots";
// The single-object form whose file entries may be packed.
constexpr int PACKED_MANIFEST_VERSION = 3;

[[noreturn]] void refuse_manifest() { throw InvalidInput("Unsupported or mismatched snapshot"); }

Json parse_manifest(const Bytes& plaintext) {
  try {
    return parse_json(plaintext);
  } catch (const InvalidInput&) {
    refuse_manifest();
  }
}

bool is_version(const Json& manifest, int wanted) {
  auto version = manifest.find("version");
  return version != manifest.end() && version->is_number_integer() && *version == wanted;
}

// A root names its parts by identifier; what each part holds is checked when it is read.
bool names_parts(const Json& root) {
  auto parts = root.find("parts");
  if (parts == root.end() || !parts->is_array()) return false;
  return std::all_of(parts->begin(), parts->end(), [](const Json& part) {
    if (!part.is_object()) return false;
    auto id = part.find("id");
    return id != part.end() && id->is_string() && is_identifier(id->get_ref<const std::string&>());
  });
}

// Version 1 predates packed files: a reader that knows only it would restore them empty, so
// a manifest with packed entries says version 3 and a version 1 that holds one is not ours.
bool holds_packed_entry(const Json& manifest) {
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) return false;
  return std::any_of(files->begin(), files->end(),
                     [](const Json& file) { return file.is_object() && file.contains("packed"); });
}

bool is_known_form(const Json& manifest) {
  return (is_version(manifest, 1) && !holds_packed_entry(manifest)) ||
         is_version(manifest, PACKED_MANIFEST_VERSION) ||
         (is_version(manifest, ROOT_MANIFEST_VERSION) && names_parts(manifest));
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

Json checked_manifest(const Bytes& plaintext, std::string_view snapshot_id) {
  Json manifest = parse_manifest(plaintext);
  if (!manifest.is_object() || !is_known_form(manifest) || !names_snapshot(manifest, snapshot_id)) {
    refuse_manifest();
  }
  return manifest;
}

std::future<Fetched> fetch_manifest(Overlap& overlap, const std::string& snapshot_id) {
  return overlap.fetch(std::string(SNAPSHOT_KIND), snapshot_id, manifest_context(snapshot_id),
                       EXPECTED_CATALOGUE_SIZE);
}

// Whether every peer answered its catalogue and none lists the id. A peer that is down, or
// one that holds a copy that did not authenticate, leaves open that the version exists.
bool known_to_no_peer(Overlap& overlap, std::size_t peer_count, const std::string& snapshot_id) {
  std::vector<std::future<std::optional<std::vector<std::string>>>> catalogues;
  for (std::size_t peer = 0; peer < peer_count; ++peer) catalogues.push_back(overlap.catalogue(peer));
  bool missed = peer_count > 0;
  for (auto& catalogue : catalogues) {
    std::optional<std::vector<std::string>> listed = catalogue.get();
    if (!listed || std::find(listed->begin(), listed->end(), snapshot_id) != listed->end()) {
      missed = false;
    }
  }
  return missed;
}

}  // namespace

Json Vault::manifest(std::string_view snapshot_id) {
  if (!is_identifier(snapshot_id)) throw InvalidInput("Invalid snapshot identifier");
  const std::string id(snapshot_id);
  Overlap overlap(*this);
  Bytes plaintext;
  try {
    plaintext = fetch_manifest(overlap, id).get().plaintext;
  } catch (const PeerError&) {
    if (known_to_no_peer(overlap, peers_.size(), id)) {
      throw StateError("No saved version with this id: " + id);
    }
    throw;
  }
  return checked_manifest(plaintext, snapshot_id);
}

std::vector<Json> Vault::snapshots(bool require_all) {
  Overlap overlap(*this);
  std::vector<std::future<std::optional<std::vector<std::string>>>> catalogues;
  for (std::size_t peer = 0; peer < peers_.size(); ++peer) {
    catalogues.push_back(overlap.catalogue(peer));
  }
  std::set<std::string> ids;
  std::size_t answered = 0;
  for (auto& catalogue : catalogues) {
    std::optional<std::vector<std::string>> listed = catalogue.get();
    if (!listed) continue;
    for (std::string& id : *listed) ids.insert(std::move(id));
    ++answered;
  }
  if (answered == 0) throw PeerError("No peers are available");
  if (require_all && answered != peers_.size()) {
    throw PeerError("All configured peers must be online to account for storage");
  }
  // Snapshots of other vaults, and those with no authentic copy in reach, drop out here.
  // Fetched a window ahead, checked in ascending id order as if one after another.
  std::vector<Json> manifests;
  std::deque<std::pair<std::string, std::future<Fetched>>> ahead;
  auto next = ids.begin();
  while (next != ids.end() || !ahead.empty()) {
    while (next != ids.end() && overlap.may_fetch_ahead(ahead.size(), EXPECTED_CATALOGUE_SIZE)) {
      ahead.emplace_back(*next, fetch_manifest(overlap, *next));
      ++next;
    }
    auto [id, fetched] = std::move(ahead.front());
    ahead.pop_front();
    try {
      manifests.push_back(checked_manifest(fetched.get().plaintext, id));
    } catch (const PeerError&) {
    }
  }
  std::stable_sort(manifests.begin(), manifests.end(),
                   [](const Json& a, const Json& b) { return created_of(a) < created_of(b); });
  return manifests;
}

}  // namespace zelvo
