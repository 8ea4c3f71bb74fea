/*
 * Runs verify against snapshots spread over four peers and checks both the report it returns and
 * what it leaves in the peers' stores. One fixture makes its snapshot through backup. The other
 * builds the packs and manifest by hand and replicates them, so that it controls which files share
 * a pack. Tests then remove or alter stored files directly, or take a peer offline, and call
 * verify without and with repair. Each test starts from a fresh fixture, but steps inside a test
 * build on the damage done before them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/crypto.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

// The snapshot's own entry lands in the same map as the chunks. An id missing from the report
// reads as 0 when looked up with [].
std::map<std::string, int> copies_by_id(const Json& report) {
  std::map<std::string, int> copies;
  for (const Json& entry : report["objects"]) copies[entry["id"]] = entry["copies_available"];
  return copies;
}

// Four peers hold three copies of each object, so every object has one spare peer.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Just over one MiB gives this file two chunks. With the single chunk of b.txt and the
    // snapshot itself, that makes the four objects the tests count on.
    write_text(source_ / "a.bin", std::string(MiB + 9, 'a'));
    write_text(source_ / "b.txt", "bee");
    manifest_ = vault_.backup({source_.path()});
    id_ = manifest_["id"];
  }

  // Returns the lowest-numbered peer whose store has a file for the object. It looks only at
  // existence, so a damaged copy counts too, and it throws rather than return an index that fits
  // no peer.
  std::size_t holder_of(const std::string& kind, const std::string& object_id) const {
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      if (fs::exists(peers_.store(i).path(kind, object_id))) return i;
    }
    throw std::runtime_error("no holder");
  }

  std::string chunk_id(std::size_t file, std::size_t chunk) const {
    return manifest_["files"][file]["chunks"][chunk]["id"];
  }

  // Must stay above vault_: members are initialised in declaration order, and vault_ is built from
  // the peers.
  PeerFixture peers_{4};
  Vault vault_ = vault_on(peers_);
  TempDir source_;
  Json manifest_;
  std::string id_;
};

TEST_F(VerifyTest, HealthySnapshotReportsEveryObjectInOrder) {
  Json report = vault_.verify(id_);
  Json expected_objects = Json::array();
  expected_objects.push_back({{"kind", "snapshots"}, {"id", id_}, {"copies_available", 3}});
  // Pairs of file and chunk index in manifest order. Comparing the dumped text makes the order of
  // the list count, with the snapshot first.
  for (auto [file, chunk] : {std::pair{0, 0}, {0, 1}, {1, 0}}) {
    expected_objects.push_back(
        {{"kind", "objects"}, {"id", chunk_id(file, chunk)}, {"copies_available", 3}});
  }
  Json expected = {{"snapshot", id_},     {"recoverable_now", true}, {"fully_replicated_now", true},
                   {"minimum_copies", 3}, {"objects_checked", 4},    {"objects", expected_objects}};
  EXPECT_EQ(report.dump(), expected.dump());
}

TEST_F(VerifyTest, OfflinePeerLowersCountsAndRepairRestoresThem) {
  // Choosing a peer that holds the snapshot guarantees that the snapshot's own count falls from 3
  // to 2.
  std::size_t offline = holder_of("snapshots", id_);
  peers_.take_offline(offline);
  auto before = store_contents(peers_);

  Json degraded = vault_.verify(id_);
  EXPECT_EQ(degraded["minimum_copies"], 2);
  EXPECT_EQ(degraded["recoverable_now"], true);
  EXPECT_EQ(degraded["fully_replicated_now"], false);
  EXPECT_EQ(copies_by_id(degraded)[id_], 2);
  EXPECT_EQ(store_contents(peers_), before) << "verify without repair never writes";

  // Three peers are still online, just enough for three copies, so each of them must end up
  // holding every object.
  Json repaired = vault_.verify(id_, true);
  EXPECT_EQ(repaired["minimum_copies"], 3);
  EXPECT_EQ(repaired["fully_replicated_now"], true);
  EXPECT_NE(store_contents(peers_), before);

  Json confirmed = vault_.verify(id_);
  EXPECT_EQ(confirmed["minimum_copies"], 3);
  for (const Json& entry : confirmed["objects"]) EXPECT_EQ(entry["copies_available"], 3);
}

TEST_F(VerifyTest, AlteredCopyIsNeitherCountedNorReplaced) {
  std::string chunk = chunk_id(0, 1);
  fs::path altered = peers_.store(holder_of("objects", chunk)).path("objects", chunk);
  std::string bad_bytes = read_text(altered);
  // Flipping one bit keeps the length unchanged, so only a check of the content can tell this copy
  // from a good one.
  bad_bytes.back() ^= 1;
  write_text(altered, bad_bytes);

  EXPECT_EQ(copies_by_id(vault_.verify(id_))[chunk], 2);
  Json repaired = vault_.verify(id_, true);
  EXPECT_EQ(copies_by_id(repaired)[chunk], 3);
  EXPECT_EQ(read_text(altered), bad_bytes);
  std::size_t holders = 0;
  for (std::size_t i = 0; i < peers_.size(); ++i)
    holders += fs::exists(peers_.store(i).path("objects", chunk));
  // Two untouched copies, the altered file and the new copy make four files, of which the report
  // counts three. The new copy had to go to the spare peer.
  EXPECT_EQ(holders, 4u);
}

TEST_F(VerifyTest, ObjectWithoutAnyCopyStaysLost) {
  std::string chunk = chunk_id(1, 0);
  // Removing a file that does not exist is no error, so the peer that never held this chunk needs
  // no special case.
  for (std::size_t i = 0; i < peers_.size(); ++i)
    fs::remove(peers_.store(i).path("objects", chunk));
  // The second pass asks for repair, which has no copy left to work from, so the result must be
  // the same.
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair);
    Json report = vault_.verify(id_, repair);
    EXPECT_EQ(report["minimum_copies"], 0);
    EXPECT_EQ(report["recoverable_now"], false);
    EXPECT_EQ(copies_by_id(report)[chunk], 0);
    EXPECT_EQ(copies_by_id(report)[chunk_id(0, 0)], 3);
  }
}

// A version is unknown only when every peer says it holds no such snapshot; a damaged copy
// or a peer that is down may mean it exists.
TEST_F(VerifyTest, UnknownOrMalformedSnapshotIdsFail) {
  std::string upper = id_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string unknown(64, 'a');
  const std::string unavailable = "PeerError: No available, authentic copy of a required object";
  // Overwrites only existing copies, so a peer without the snapshot still has none.
  auto damage_every_copy = [&] {
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      fs::path copy = peers_.store(i).path("snapshots", id_);
      if (fs::exists(copy)) write_text(copy, std::string(100, 'd'));
    }
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unknown", [] {}, unknown, "StateError: No saved version with this id: " + unknown},
      {"upper case", [] {}, upper, "InvalidInput: Invalid snapshot identifier"},
      {"every copy damaged", damage_every_copy, id_, unavailable},
      {"unknown, a peer down", [&] { peers_.take_offline(3); }, unknown, unavailable},
  };
  // Preparations are not undone between cases. The plain unknown id needs an answer from all four
  // peers, so it must run before the case that takes peer 3 down.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(failure_of([&] { vault_.verify(c.id, true); }), c.expected);
  }
}

// Small files packed into chunks, sealed and placed as a backup stores them: three files share
// one pack chunk, in two runs around a file packed alone.
class PackedVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = place("alphabetagamma");
    alone_ = place("omega");
    Json manifest = manifest_of(id_, "2025-06-01T00:00:00+00:00");
    manifest["version"] = 3;
    // The shared pack is "alphabetagamma": alpha fills bytes 0 to 4, beta 5 to 8 and gamma 9 to
    // 13. Changing a name's text means changing the offsets, the pack size of 14 and the total, 14
    // + 5 = 19.
    manifest["files"] = Json::array({packed("a.txt", "alpha", shared_, 0, 14),
                                     packed("b.txt", "beta", shared_, 5, 14),
                                     packed("o.txt", "omega", alone_, 0, 5),
                                     packed("c.txt", "gamma", shared_, 9, 14)});
    manifest["total_bytes"] = 19;
    vault_.replicate("snapshots", id_, sealed_manifest(vault_, manifest, id_));
  }

  // The id is the hash of the encrypted payload, not of the plaintext, so it is known only after
  // encryption and the manifest has to be built afterwards.
  std::string place(const std::string& plaintext) {
    Bytes payload = vault_.encrypt(plaintext, CHUNK_CONTEXT);
    std::string id = sha256_hex(payload);
    vault_.replicate("objects", id, payload);
    return id;
  }

  // The size and hash at the top level describe the file's own content, while pack_bytes is the
  // plaintext size of the whole pack. For b.txt these are 4 and 14.
  static Json packed(const std::string& name, const std::string& content, const std::string& pack,
                     std::int64_t offset, std::int64_t pack_bytes) {
    return {{"path", "1-Documents/" + name},
            {"bytes", content.size()},
            {"sha256", sha256_hex(content)},
            {"mtime_ns", 1700000000000000000},
            {"chunks", Json::array()},
            {"packed",
             {{"id", pack}, {"bytes", pack_bytes}, {"offset", offset}, {"peers", Json::array()}}}};
  }

  std::vector<std::size_t> holders_of(const std::string& object_id) const {
    std::vector<std::size_t> holders;
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      if (fs::exists(peers_.store(i).path("objects", object_id))) holders.push_back(i);
    }
    return holders;
  }

  // Packs appear in the order files first name them, so the later mention by c.txt adds no entry.
  // Only the shared pack's count varies.
  Json expected_objects(int shared_copies) const {
    return Json::array({{{"kind", "snapshots"}, {"id", id_}, {"copies_available", 3}},
                        {{"kind", "objects"}, {"id", shared_}, {"copies_available", shared_copies}},
                        {{"kind", "objects"}, {"id", alone_}, {"copies_available", 3}}});
  }

  PeerFixture peers_{4};
  Vault vault_ = vault_on(peers_);
  std::string id_ = random_hex(32);
  std::string shared_;
  std::string alone_;
};

TEST_F(PackedVerifyTest, ChecksASharedPackOnceAndRepairsItsLostCopy) {
  Json healthy = vault_.verify(id_);
  EXPECT_EQ(healthy["objects"].dump(), expected_objects(3).dump());
  // Four files, but three objects: the snapshot and two packs.
  EXPECT_EQ(healthy["objects_checked"], 3);
  EXPECT_EQ(healthy["minimum_copies"], 3);

  const std::size_t lost_on = holders_of(shared_).front();
  fs::remove(peers_.store(lost_on).path("objects", shared_));
  Json degraded = vault_.verify(id_);
  EXPECT_EQ(degraded["objects"].dump(), expected_objects(2).dump());
  EXPECT_EQ(degraded["minimum_copies"], 2);
  EXPECT_EQ(degraded["fully_replicated_now"], false);
  EXPECT_EQ(holders_of(shared_).size(), 2u) << "verify without repair never writes";

  Json repaired = vault_.verify(id_, true);
  EXPECT_EQ(repaired["objects"].dump(), expected_objects(3).dump());
  EXPECT_EQ(holders_of(shared_).size(), 3u) << "one copy replaces the lost one";
  Json confirmed = vault_.verify(id_);
  EXPECT_EQ(confirmed["objects"].dump(), expected_objects(3).dump());
  EXPECT_EQ(confirmed["fully_replicated_now"], true);

  // The repaired pack serves every file that names it.
  TempDir target;
  // Gamma lies at the end of the shared pack, so reading it back right depends on the offset as
  // well as on the pack.
  EXPECT_EQ(vault_.restore(id_, target / "out")["bytes"], 19);
  EXPECT_EQ(read_text(target / "out" / "1-Documents" / "c.txt"), "gamma");
}

}  // namespace
}  // namespace zelvo::testing
