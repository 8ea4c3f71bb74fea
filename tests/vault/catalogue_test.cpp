/*
 * Checks how a vault lists its snapshots and opens one manifest by id, against peers that can be
 * taken offline. The tests seal a manifest, store it through replicate or on one chosen peer, then
 * call snapshots() or manifest(). The outcome turns on three things: whether a peer holds the
 * object, whether a copy authenticates for this vault and id, and whether the decrypted content
 * fits the id and version. Failures are mostly compared as text of kind and message, so rewording
 * an error breaks these tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "common/crypto.h"
#include "common/errors.h"
#include "support/peer_fixture.h"
#include "support/vault_support.h"
#include "vault/manifest_parts.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

// Stores a manifest the way a backup does and returns its snapshot id.
std::string store_snapshot(Vault& vault, const std::string& created) {
  // The same id serves as storage key, as the manifest's own id and for the sealing; if one of the
  // three differed, the vault would refuse the manifest or find no authentic copy.
  std::string id = random_hex(32);
  vault.replicate("snapshots", id, sealed_manifest(vault, manifest_of(id, created), id));
  return id;
}

// A small file whose bytes lie in a pack chunk shared with others.
Json packed_entry() {
  // The file takes 5 bytes from offset 7 of a 12-byte pack, so it ends exactly at the pack's end
  // (7 + 5 = 12). Its chunks stay empty because the content is reached through packed alone.
  return {{"path", "1-Documents/a.txt"},
          {"bytes", 5},
          {"sha256", sha256_hex("alpha")},
          {"mtime_ns", 1700000000000000000},
          {"chunks", Json::array()},
          {"packed",
           {{"id", random_hex(32)}, {"bytes", 12}, {"offset", 7}, {"peers", Json::array()}}}};
}

std::vector<std::string> listed_ids(Vault& vault, bool require_all = false) {
  std::vector<std::string> ids;
  for (const Json& manifest : vault.snapshots(require_all)) ids.push_back(manifest["id"]);
  return ids;
}

TEST(Catalogue, ListsNothingForANewVaultAndFailsWithNoPeerOnline) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers, 0);
  EXPECT_TRUE(vault.snapshots().empty());
  EXPECT_TRUE(vault.snapshots(true).empty());
  // The call that returned an empty list before now has to fail: with no peer answering, an empty
  // list would wrongly say that nothing was saved.
  for (std::size_t i = 0; i < peers.size(); ++i) peers.take_offline(i);
  EXPECT_EQ(failure_of([&] { vault.snapshots(); }), "PeerError: No peers are available");
  Vault without_peers = Vault::create({}, 0);
  EXPECT_EQ(failure_of([&] { without_peers.snapshots(); }), "PeerError: No peers are available");
}

TEST(Catalogue, EachVaultSeesOnlyItsOwnSnapshots) {
  PeerFixture peers(3);
  Vault mine = vault_on(peers, 0);
  Vault theirs = vault_on(peers, 0);
  std::string my_snapshot = store_snapshot(mine, "2025-01-01T00:00:00+00:00");
  std::string their_snapshot = store_snapshot(theirs, "2025-01-02T00:00:00+00:00");
  EXPECT_EQ(listed_ids(mine), std::vector<std::string>{my_snapshot});
  EXPECT_EQ(listed_ids(theirs), std::vector<std::string>{their_snapshot});
}

TEST(Catalogue, ListsOldestFirstWithEqualTimesInIdOrder) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers, 0);
  std::string newest = store_snapshot(vault, "2025-03-01T10:00:00+00:00");
  std::string oldest = store_snapshot(vault, "2025-01-01T10:00:00.5+00:00");
  // Enough equal times that an unstable sort would be free to reorder them.
  std::set<std::string> ties;
  // The ties get one copy each, 14 on the first peer and 13 on each of the others, so their id
  // order cannot come from one peer's own listing; the merged result has to be sorted.
  for (int i = 0; i < 40; ++i) {
    std::string id = random_hex(32);
    peers.store(i % 3).put(
        "snapshots", id, sealed_manifest(vault, manifest_of(id, "2025-02-01T10:00:00+00:00"), id));
    ties.insert(id);
  }
  // std::set iterates in ascending order, so the 40 ids go in between oldest and newest already
  // sorted, 42 in all.
  std::vector<std::string> expected = {oldest};
  expected.insert(expected.end(), ties.begin(), ties.end());
  expected.push_back(newest);
  EXPECT_EQ(listed_ids(vault), expected);

  std::vector<Json> manifests = vault.snapshots();
  ASSERT_EQ(manifests.size(), expected.size());
  EXPECT_EQ(manifests[0].begin().key(), "copies_required");  // stored form: members sorted
  EXPECT_EQ(manifests[0]["created"], "2025-01-01T10:00:00.5+00:00");
}

TEST(Catalogue, LeavesOutASnapshotHeldOnlyByAnOfflinePeer) {
  PeerFixture peers(4);
  Vault vault = vault_on(peers, 0);
  std::string replicated = store_snapshot(vault, "2025-01-01T00:00:00+00:00");
  std::string lonely = random_hex(32);
  peers.store(2).put(
      "snapshots", lonely,
      sealed_manifest(vault, manifest_of(lonely, "2025-01-02T00:00:00+00:00"), lonely));
  EXPECT_EQ(listed_ids(vault), (std::vector<std::string>{replicated, lonely}));
  peers.take_offline(2);
  // The listing shrinks without an error: while some peer answers, a snapshot known only to the
  // absent one is silently missing. Callers that cannot accept this pass require_all.
  EXPECT_EQ(listed_ids(vault), std::vector<std::string>{replicated});
}

TEST(Catalogue, RequireAllFailsWhenAnyConfiguredPeerIsOffline) {
  PeerFixture peers(5);
  Vault vault = vault_on(peers, 0);
  std::string id = store_snapshot(vault, "2025-01-01T00:00:00+00:00");
  peers.take_offline(4);
  EXPECT_EQ(listed_ids(vault), std::vector<std::string>{id});
  EXPECT_EQ(failure_of([&] { vault.snapshots(true); }),
            "PeerError: All configured peers must be online to account for storage");
}

TEST(Catalogue, ManifestReturnsTheStoredManifest) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers, 0);
  std::string id = store_snapshot(vault, "2025-01-01T00:00:00+00:00");
  Json manifest = vault.manifest(id);
  // The stored form, members sorted, exactly as it was encoded.
  EXPECT_EQ(write_json(manifest, JsonForm::compact),
            encode(manifest_of(id, "2025-01-01T00:00:00+00:00")));
}

// Each case names the error it must cause. PeerError means that copies exist but none
// authenticates, InvalidInput that the id is malformed or an authentic copy has unfit content, and
// StateError that no peer, with all of them online, holds the id.
TEST(Catalogue, ManifestRefusesBadIdsMissingCopiesAndMismatchedContent) {
  PeerFixture peers(2);
  Vault vault = vault_on(peers, 0);
  Vault stranger = vault_on(peers, 0);
  const std::string missing = "No available, authentic copy of a required object";
  const std::string mismatched = "Unsupported or mismatched snapshot";
  auto with_member = [](Json manifest, const char* name, Json value) {
    manifest[name] = std::move(value);
    return manifest;
  };
  struct Case {
    const char* label;
    std::string id;
    std::optional<Bytes> stored;  // placed on the first peer under id
    std::string kind;
    std::string message;
  };
  std::string id = random_hex(32);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<Case> cases = {
      {"upper-case id", upper, {}, "InvalidInput", "Invalid snapshot identifier"},
      {"short id", id.substr(1), {}, "InvalidInput", "Invalid snapshot identifier"},
      {"held by no peer", id, {}, "StateError", "No saved version with this id: " + id},
  };
  // Draws a fresh id, builds the payload for it at once and files both under the case. Since
  // payload runs inside add, the lambdas may refer to locals of the test, and no two cases share a
  // stored object.
  auto add = [&](const char* label, const std::function<Bytes(const std::string&)>& payload,
                 const std::string& kind, const std::string& message) {
    std::string snapshot = random_hex(32);
    cases.push_back({label, snapshot, payload(snapshot), kind, message});
  };
  add(
      "sealed for another id",
      [&](const std::string& snapshot) {
        // The manifest inside names the right id, but the seal is bound to another, so the copy
        // fails to authenticate whatever its content says.
        std::string other = random_hex(32);
        return sealed_manifest(vault, manifest_of(snapshot, "t"), other);
      },
      "PeerError", missing);
  add(
      "sealed by another vault",
      [&](const std::string& snapshot) {
        return sealed_manifest(stranger, manifest_of(snapshot, "t"), snapshot);
      },
      "PeerError", missing);
  add(
      "another id inside",
      [&](const std::string& snapshot) {
        // Here the seal matches the id and the content does not, so decryption succeeds and the
        // check of the inner id has to refuse it.
        return sealed_manifest(vault, manifest_of(random_hex(32), "t"), snapshot);
      },
      "InvalidInput", mismatched);
  add(
      "version 2",
      [&](const std::string& snapshot) {
        return sealed_manifest(vault, with_member(manifest_of(snapshot, "t"), "version", 2),
                               snapshot);
      },
      "InvalidInput", mismatched);
  add(
      "version as text",
      [&](const std::string& snapshot) {
        return sealed_manifest(vault, with_member(manifest_of(snapshot, "t"), "version", "1"),
                               snapshot);
      },
      "InvalidInput", mismatched);
  // A root in parts names every part by identifier.
  auto root_with_parts = [&](const std::string& snapshot, Json parts) {
    // Starts from the single form and takes out the inline lists, leaving parts as the only place
    // where entries could be named.
    Json root = with_member(manifest_of(snapshot, "t"), "version", ROOT_MANIFEST_VERSION);
    root.erase("files");
    root.erase("directories");
    root["parts"] = std::move(parts);
    return sealed_manifest(vault, root, snapshot);
  };
  const std::vector<std::pair<const char*, Json>> bad_part_lists = {
      {"root with parts not an array", Json{{"id", random_hex(32)}}},
      {"root with a part that is no record", Json::array({random_hex(32)})},
      {"root with a part without id", Json::array({{{"bytes", 10}}})},
      {"root with a part id that is no identifier", Json::array({{{"id", "A" + random_hex(31)}}})},
      {"root with parts null", Json()},
  };
  for (const auto& [label, parts] : bad_part_lists) {
    add(
        label,
        [&, parts = parts](const std::string& snapshot) {
          return root_with_parts(snapshot, parts);
        },
        "InvalidInput", mismatched);
  }
  add(
      "version 4 naming parts",
      [&](const std::string& snapshot) {
        Json root = with_member(manifest_of(snapshot, "t"), "version", 4);
        root["parts"] = Json::array({{{"id", random_hex(32)}}});
        return sealed_manifest(vault, root, snapshot);
      },
      "InvalidInput", mismatched);
  // Only version 3 says that a reader must know packed entries.
  add(
      "version 1 with a packed entry",
      [&](const std::string& snapshot) {
        Json manifest = manifest_of(snapshot, "t");
        manifest["files"].push_back(packed_entry());
        return sealed_manifest(vault, manifest, snapshot);
      },
      "InvalidInput", mismatched);
  add(
      "an array",
      [&](const std::string& snapshot) {
        return sealed_manifest(vault, Json::array({snapshot}), snapshot);
      },
      "InvalidInput", mismatched);
  add(
      "not json",
      [&](const std::string& snapshot) {
        // Encrypts raw text directly, since a broken document cannot be built as Json. The context
        // is the right one, so the failure comes from parsing.
        return vault.encrypt("{\"version\": 1,", manifest_context(snapshot));
      },
      "InvalidInput", mismatched);

  for (const Case& c : cases) {
    // One copy on the first peer is enough, as manifest() needs only one authentic copy to reach
    // the content checks; cases without a payload store nothing.
    if (c.stored) peers.store(0).put("snapshots", c.id, *c.stored);
    EXPECT_EQ(failure_of([&] { vault.manifest(c.id); }), c.kind + ": " + c.message) << c.label;
  }
  // The peer that is down may hold it.
  peers.take_offline(1);
  // This id gave StateError in the loop above while both peers answered. With one peer away its
  // absence is no longer proven, so the error must not claim that there is no such version.
  EXPECT_EQ(failure_of([&] { vault.manifest(id); }), "PeerError: " + missing);
}

// A root is taken and listed as stored; its parts are read only by those who walk them.
TEST(Catalogue, ManifestAndListingTakeARootInPartsAsStored) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers, 0);
  std::string id = random_hex(32);
  Json parts = Json::array();
  // The part ids are random and nothing is stored under them, so manifest() or snapshots() would
  // fail if either tried to fetch a part.
  for (int i = 0; i < 2; ++i) {
    parts.push_back({{"id", random_hex(32)}, {"bytes", 100}, {"files", 1}, {"directories", 0},
                     {"peers", Json::array()}});
  }
  Json root = {{"version", ROOT_MANIFEST_VERSION},
               {"id", id},
               {"created", "2025-01-01T00:00:00+00:00"},
               {"retention_days", 30},
               {"copies_required", 3},
               {"total_bytes", 0},
               {"file_count", 2},
               {"directory_count", 0},
               {"parts", parts}};
  vault.replicate("snapshots", id, sealed_manifest(vault, root, id));
  EXPECT_EQ(encode(vault.manifest(id)), encode(root));
  std::vector<Json> listed = vault.snapshots(true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(encode(listed[0]), encode(root));
  EXPECT_EQ(file_count(listed[0]), 2);
}

// Version 3 is the single form with packed entries: taken and listed exactly as version 1.
TEST(Catalogue, ManifestAndListingTakeVersion3AsStored) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers, 0);
  std::string id = random_hex(32);
  Json manifest = manifest_of(id, "2025-01-01T00:00:00+00:00");
  manifest["version"] = 3;
  manifest["files"].push_back(packed_entry());
  // Only the file's own 5 bytes count towards the total, not the 12 of the pack it lies in.
  manifest["total_bytes"] = 5;
  vault.replicate("snapshots", id, sealed_manifest(vault, manifest, id));
  EXPECT_EQ(write_json(vault.manifest(id), JsonForm::compact), encode(manifest));
  std::vector<Json> listed = vault.snapshots(true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(encode(listed[0]), encode(manifest));
  EXPECT_EQ(file_count(listed[0]), 1);
}

TEST(Catalogue, ListingPassesOverForeignSnapshotsButStopsAtMismatchedOnes) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers, 0);
  Vault stranger = vault_on(peers, 0);
  std::string own = store_snapshot(vault, "2025-01-01T00:00:00+00:00");
  store_snapshot(stranger, "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(listed_ids(vault), std::vector<std::string>{own});

  std::string bad = random_hex(32);
  // Sealed by this vault for this id, so it authenticates as the vault's own, yet the id inside
  // differs.
  peers.store(1).put("snapshots", bad,
                     sealed_manifest(vault, manifest_of(random_hex(32), "t"), bad));
  // A foreign object is passed over, but an authentic one with the wrong content ends the whole
  // listing, although the first snapshot can still be read. Leaving it out would hide a damaged
  // entry from the owner.
  EXPECT_THROW(vault.snapshots(), InvalidInput);
}

}  // namespace
}  // namespace zelvo::testing
