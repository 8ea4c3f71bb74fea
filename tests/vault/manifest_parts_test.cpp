/*
 * Drives ManifestWriter and the readers that walk its result. Folders and files are fed in one by
 * one; finish() then returns either a single manifest with all entries or a root naming sealed
 * parts that went to the place callback. for_each_file and for_each_directory walk both forms,
 * fetching parts from the peers where needed. A part is sealed for its snapshot id and position,
 * so a part that does not authenticate fails differently from one that disagrees with its record.
 * Two fixtures write sixty thousand files to force several parts, one for reading, one for restore
 * and verify.
 */
#include "vault/manifest_parts.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "support/examine.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/overlap.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

// What encrypt adds to a plaintext; a manifest therefore fits one object only up to MAX_OBJECT
// minus this.
constexpr std::size_t ENCRYPTION_OVERHEAD = GCM_NONCE_BYTES + GCM_TAG_BYTES;
const std::string CREATED = "2025-06-01T12:00:00.123456+00:00";
const std::string UNAVAILABLE = "PeerError: No available, authentic copy of a required object";
const std::string MISMATCHED = "InvalidInput: Unsupported or mismatched snapshot";

// Places parts on the vault's peers as a backup does, and notes each as it is handed over.
class PartPlacer {
 public:
  explicit PartPlacer(Vault& vault) : overlap_(vault) {}
  // The callback keeps a pointer to this placer, so the placer has to outlive the writer that
  // calls it; the tests declare it before the writer, which destroys it after.
  ManifestWriter::Place place() {
    return [this](const std::string& id, std::shared_ptr<const Bytes> payload) {
      placed_.push_back(id);
      largest_ = std::max(largest_, payload->size());
      return overlap_.place("objects", id, std::move(payload));
    };
  }
  const std::vector<std::string>& placed() const { return placed_; }
  std::size_t largest() const { return largest_; }

 private:
  Overlap overlap_;
  std::vector<std::string> placed_;
  std::size_t largest_ = 0;
};

Json header_of(std::int64_t total_bytes) {
  return {{"created", CREATED},
          {"retention_days", 30},
          {"copies_required", 3},
          {"total_bytes", total_bytes}};
}

// The manifest exactly as a backup assembles one of a single object.
Json assembled(const std::string& id, const Json& directories, const Json& files,
               std::int64_t total_bytes, int version = 1) {
  // The writer's output is compared with this manifest in encoded form, so the two must agree on
  // every member. The version is a parameter because packed entries need 3 and one test needs an
  // unsupported 4.
  return {{"version", version},
          {"id", id},
          {"created", CREATED},
          {"retention_days", 30},
          {"copies_required", 3},
          {"files", files},
          {"directories", directories},
          {"total_bytes", total_bytes}};
}

// A home folder's shape: a hundred files a folder, every one in a chunk of its own.
std::string folder_of(std::size_t file) { return "1-Home/folder-" + std::to_string(file / 100); }

// Everything derives from the index, so a test can build the same entry again when it reads it
// back instead of keeping sixty thousand. File 250, for example, lies in folder-2 and has 1250
// bytes.
Json chunked_entry(std::size_t file) {
  std::string path = folder_of(file) + "/a-document-with-a-longish-name-" + std::to_string(file);
  auto bytes = static_cast<std::int64_t>(1000 + file);
  // The chunk id is the hash of a label, and no such chunk is stored; these entries serve only to
  // be written and read, not restored.
  Json chunk = {{"id", sha256_hex("chunk of " + path)},
                {"bytes", bytes},
                {"peers", Json::array({"peer-one", "peer-two", "peer-three"})}};
  return {{"path", path},
          {"bytes", bytes},
          {"sha256", sha256_hex(path)},
          {"mtime_ns", 1700000000000000000 + static_cast<std::int64_t>(file)},
          {"chunks", Json::array({chunk})}};
}

// The same file packed with others of its folder into one shared chunk.
Json packed_entry(std::size_t file) {
  Json entry = chunked_entry(file);
  const std::int64_t bytes = entry["bytes"];
  entry["chunks"] = Json::array();
  // Files of one folder get the same pack id. The offset places each file at the tail of the
  // chunk: file 1 has 1001 bytes and starts at CHUNK_SIZE - 1001, so its range ends exactly where
  // the chunk ends.
  entry["packed"] = {{"id", sha256_hex("pack of " + folder_of(file))},
                     {"bytes", CHUNK_SIZE},
                     {"offset", CHUNK_SIZE - bytes},
                     {"peers", Json::array({"peer-one", "peer-two", "peer-three"})}};
  return entry;
}

// Feeds the writer the way a backup walks: each folder before the files in it.
template <typename Entry>
void write_tree(ManifestWriter& writer, std::size_t files, Entry entry) {
  writer.add_directory("1-Home");
  for (std::size_t file = 0; file < files; ++file) {
    // Files 0, 100, 200 and so on open a new folder, so 60000 files give 600 folders besides
    // 1-Home.
    if (file % 100 == 0) writer.add_directory(folder_of(file));
    writer.add_file(entry(file));
  }
}

std::vector<std::string> directories_of(Vault& vault, const Json& manifest) {
  std::vector<std::string> directories;
  for_each_directory(vault, manifest, [&](const std::string& d) { directories.push_back(d); });
  return directories;
}

std::vector<std::string> expected_directories(std::size_t files) {
  std::vector<std::string> directories{"1-Home"};
  for (std::size_t file = 0; file < files; file += 100) directories.push_back(folder_of(file));
  return directories;
}

void store_root(Vault& vault, const Json& root) {
  const std::string id = root["id"];
  vault.replicate("snapshots", id, vault.encrypt(encode(root), manifest_context(id)));
}

// A part of the test's own making, sealed and stored as a writer stores one, and its record.
Json store_part(Vault& vault, const std::string& snapshot_id, std::size_t position,
                const Bytes& plaintext, std::int64_t files, std::int64_t directories) {
  // The position goes into the context, so the part opens only at the index it is to have in the
  // root's list. The id is the hash of the sealed payload, while bytes counts the plaintext. The
  // two counts are not compared with the plaintext here, which lets a test record false ones.
  Bytes payload = vault.encrypt(plaintext, manifest_part_context(snapshot_id, position));
  std::string id = sha256_hex(payload);
  std::vector<std::string> peers = vault.replicate("objects", id, payload);
  return {{"id", id},
          {"bytes", plaintext.size()},
          {"files", files},
          {"directories", directories},
          {"peers", peers}};
}

// Puts a root together without the writer. The counts come from the caller and are not summed from
// the parts, so a test decides what the root claims.
Json root_of(const std::string& snapshot_id, Json parts, std::int64_t files,
             std::int64_t directories, std::int64_t total_bytes) {
  Json root = {{"version", ROOT_MANIFEST_VERSION}, {"id", snapshot_id}};
  const Json header = header_of(total_bytes);
  for (const auto& [key, value] : header.items()) root[key] = value;
  root["file_count"] = files;
  root["directory_count"] = directories;
  root["parts"] = std::move(parts);
  return root;
}

TEST(ManifestParts, SingleFormIsTheManifestABackupStores) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  TempDir source;
  fs::create_directories(source / "Empty");
  fs::create_directories(source / "Sub");
  write_text(source / "a.txt", "alpha");
  write_text(source / "Sub" / "\xC3\xBC-umlaut.txt", "\xE2\x82\xAC uro");
  write_text(source / "big.bin", std::string(MiB + 1, 'b'));
  Json manifest = vault.backup({source.path()});
  const std::string id = manifest["id"];

  PartPlacer placer(vault);
  ManifestWriter writer(vault, id, placer.place());
  // A backup walk mixes folders and files, but the single form keeps them in two lists, so feeding
  // all folders first gives the same bytes as long as the order within each list stays.
  for (const Json& directory : manifest["directories"]) writer.add_directory(directory);
  for (const Json& file : manifest["files"]) writer.add_file(file);
  Json header = {{"created", manifest["created"]},
                 {"retention_days", manifest["retention_days"]},
                 {"copies_required", manifest["copies_required"]},
                 {"total_bytes", manifest["total_bytes"]}};
  Json written = writer.finish(header);

  // fetch returns the decrypted bytes from the peers, so this compares with what was really stored
  // and not only with the Json that backup returned.
  EXPECT_EQ(encode(written), vault.fetch("snapshots", id, manifest_context(id)));
  EXPECT_EQ(encode(written), encode(manifest));
  EXPECT_TRUE(placer.placed().empty());
  EXPECT_EQ(file_count(written), 3);
  EXPECT_TRUE(manifest_parts(written).empty());
}

// The single form is kept up to the last byte MAX_OBJECT allows, and not one byte further.
TEST(ManifestParts, SingleFormUpToTheLimitThenParts) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  const std::string id = random_hex(32);
  Json files = Json::array();
  std::int64_t total = 0;
  // Size of the longest entry with an index of up to five digits, plus one byte for the comma
  // after it. Dividing by it leaves at least 2000 bytes for the header and the filler folder.
  const std::size_t entry_size = encode(chunked_entry(99999)).size() + 1;
  for (std::size_t file = 0; file < (MAX_OBJECT - 2000) / entry_size; ++file) {
    files.push_back(chunked_entry(file));
    total += files.back()["bytes"].get<std::int64_t>();
  }
  // A last folder whose name fills the manifest to the wanted size.
  Json directories = Json::array({"1-Home", ""});

  // With a packed entry the single form says version 3, and its limit is the same.
  for (auto [packed, over] : {std::pair{false, 0}, {false, 1}, {true, 0}, {true, 1}}) {
    SCOPED_TRACE(std::string(packed ? "packed" : "unpacked") + ", over by " + std::to_string(over));
    // The unpacked rounds come first because this replaces the last entry for good. The total
    // stays right, since packed_entry keeps the size of the file.
    if (packed) files.back() = packed_entry(files.size() - 1);
    const int version = packed ? 3 : 1;
    // The filler of the round before has to go before measuring, or it would be counted as part of
    // the unpadded size.
    directories[1] = "";
    const std::size_t unpadded = encode(assembled(id, directories, files, total, version)).size();
    // Each p adds one byte to the encoded text. If the bare manifest left 3000 bytes of room, 3000
    // letters would fill it to the limit and 3001 would pass it by the one byte that over asks
    // for.
    directories[1] = std::string(MAX_OBJECT - ENCRYPTION_OVERHEAD - unpadded + over, 'p');
    Json expected = assembled(id, directories, files, total, version);
    ASSERT_EQ(vault.encrypt(encode(expected), manifest_context(id)).size(),
              static_cast<std::size_t>(MAX_OBJECT) + over);

    PartPlacer placer(vault);
    ManifestWriter writer(vault, id, placer.place());
    for (const Json& directory : directories) writer.add_directory(directory);
    for (const Json& file : files) writer.add_file(file);
    Json written = writer.finish(header_of(total));

    if (over == 0) {
      EXPECT_EQ(encode(written), encode(expected));
      EXPECT_TRUE(placer.placed().empty());
      continue;
    }
    EXPECT_EQ(written["version"], ROOT_MANIFEST_VERSION);
    // The header members move into the root, so the same entries, one byte too many for the single
    // form, still fit one part.
    ASSERT_EQ(written["parts"].size(), 1u);
    EXPECT_EQ(placer.placed(),
              std::vector<std::string>{written["parts"][0]["id"].get<std::string>()});
    EXPECT_LE(placer.largest(), static_cast<std::size_t>(MAX_OBJECT));
    EXPECT_EQ(directories_of(vault, written), (std::vector<std::string>{"1-Home", directories[1]}));
    std::size_t visited = 0;
    for_each_file(vault, written,
                  [&](const Json& entry) { EXPECT_EQ(encode(entry), encode(files[visited++])); });
    EXPECT_EQ(visited, files.size());
  }
}

TEST(ManifestParts, AnEntryLargerThanAPartIsRefused) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  PartPlacer placer(vault);
  ManifestWriter writer(vault, random_hex(32), placer.place());
  writer.add_directory("1-Home");
  Json huge = chunked_entry(0);
  huge["path"] = std::string(MAX_OBJECT, 'x');
  // The path alone fills MAX_OBJECT, so the entry fits no part, however empty. It is refused in
  // add_file rather than in finish(), and the folder already taken in is not placed.
  EXPECT_THROW(writer.add_file(huge), InvalidInput);
  EXPECT_TRUE(placer.placed().empty());
}

// A reader that knows only version 1 would restore packed files empty, so the single form
// holding any packed entry is version 3; without one it stays version 1.
TEST(ManifestParts, SingleFormWithAPackedEntryIsVersion3) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  struct Case {
    const char* name;
    std::vector<bool> packed;
    int version;
  };
  // The position of the packed entry varies, so a writer that looked only at the first or only at
  // the last file would fail.
  const std::vector<Case> cases = {{"none packed", {false, false, false}, 1},
                                   {"the first packed", {true, false, false}, 3},
                                   {"the last packed", {false, false, true}, 3},
                                   {"all packed", {true, true, true}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = random_hex(32);
    const Json directories = Json::array({"1-Home", folder_of(0)});
    Json files = Json::array();
    std::int64_t total = 0;
    for (std::size_t file = 0; file < c.packed.size(); ++file) {
      files.push_back(c.packed[file] ? packed_entry(file) : chunked_entry(file));
      // Packing does not change a file's size, so every case totals 1000 + 1001 + 1002 = 3003
      // bytes.
      total += files.back()["bytes"].get<std::int64_t>();
    }
    PartPlacer placer(vault);
    ManifestWriter writer(vault, id, placer.place());
    for (const Json& directory : directories) writer.add_directory(directory);
    for (const Json& file : files) writer.add_file(file);
    Json written = writer.finish(header_of(total));

    EXPECT_EQ(encode(written), encode(assembled(id, directories, files, total, c.version)));
    EXPECT_TRUE(placer.placed().empty());
    EXPECT_EQ(file_count(written), 3);
    EXPECT_TRUE(manifest_parts(written).empty());
    EXPECT_EQ(directories_of(vault, written), (std::vector<std::string>{"1-Home", folder_of(0)}));
    std::size_t visited = 0;
    for_each_file(vault, written,
                  [&](const Json& entry) { EXPECT_EQ(encode(entry), encode(files[visited++])); });
    EXPECT_EQ(visited, files.size());
  }
}

TEST(ManifestParts, OnlyVersion3OfTheSingleFormHoldsPackedEntries) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  const Json directories = Json::array({"1-Home", folder_of(0)});
  const Json files = Json::array({chunked_entry(0), packed_entry(1)});
  // Reading does its own version check: these manifests go straight to for_each_file and never
  // pass through Vault::manifest.
  auto files_read = [&](const Json& manifest) {
    return failure_of([&] { for_each_file(vault, manifest, [](const Json&) {}); });
  };
  const std::string id = random_hex(32);
  EXPECT_EQ(files_read(assembled(id, directories, files, 2001, 1)), MISMATCHED);
  EXPECT_EQ(files_read(assembled(id, directories, files, 2001, 4)), MISMATCHED);
  EXPECT_EQ(failure_of([&] { file_count(assembled(id, directories, files, 2001, 4)); }),
            MISMATCHED);
  EXPECT_EQ(files_read(assembled(id, directories, files, 2001, 3)), "no error");
  // Version 1 without the packed entry is read as always.
  EXPECT_EQ(files_read(assembled(id, directories, Json::array({chunked_entry(0)}), 1000, 1)),
            "no error");
}

// A snapshot of a home folder's size, written through the writer into parts on real peers.
class PartedSnapshot : public ::testing::Test {
 protected:
  // Enough entries for at least three parts, which the first test asserts; with fewer, no part
  // would lie between the first and the last.
  static constexpr std::size_t FILES = 60000;

  void SetUp() override {
    PartPlacer placer(vault_);
    ManifestWriter writer(vault_, id_, placer.place());
    write_tree(writer, FILES, chunked_entry);
    // finish() places the part still being filled, so the count has to be taken before it or it
    // would include the last part.
    placed_before_finish_ = placer.placed().size();
    root_ = writer.finish(header_of(total_bytes()));
    placed_ = placer.placed();
    largest_part_ = placer.largest();
  }

  // The base sizes give 60,000,000 and the indexes 1,799,970,000, which makes 1,859,970,000 bytes
  // in all.
  static std::int64_t total_bytes() {
    std::int64_t total = 0;
    for (std::size_t file = 0; file < FILES; ++file)
      total += 1000 + static_cast<std::int64_t>(file);
    return total;
  }

  PeerFixture peers_{3};
  Vault vault_ = vault_on(peers_);
  std::string id_ = random_hex(32);
  Json root_;
  std::vector<std::string> placed_;
  std::size_t placed_before_finish_ = 0;
  std::size_t largest_part_ = 0;
};

TEST_F(PartedSnapshot, RootNamesPartsThatHoldTheFilesInBackupOrder) {
  const Json& parts = root_["parts"];
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(placed_before_finish_, parts.size() - 1) << "full parts are placed as they fill";
  EXPECT_EQ(root_["version"], ROOT_MANIFEST_VERSION);
  EXPECT_EQ(root_["id"], id_);
  EXPECT_EQ(root_["created"], CREATED);
  EXPECT_EQ(root_["total_bytes"], total_bytes());
  EXPECT_EQ(root_["file_count"], FILES);
  EXPECT_EQ(root_["directory_count"], expected_directories(FILES).size());
  EXPECT_EQ(file_count(root_), static_cast<std::int64_t>(FILES));

  std::vector<PartRef> refs = manifest_parts(root_);
  ASSERT_EQ(refs.size(), parts.size());
  std::int64_t files = 0;
  for (std::size_t position = 0; position < parts.size(); ++position) {
    SCOPED_TRACE(position);
    const Json& record = parts[position];
    EXPECT_EQ(record["id"], placed_[position]);
    EXPECT_EQ(refs[position].id, record["id"]);
    // The context spells out how a part is bound: that of a snapshot's second part ends in /1.
    // Parts already stored could no longer be opened if this text changed.
    EXPECT_EQ(refs[position].context, "manifest-part/v1/" + id_ + "/" + std::to_string(position));
    EXPECT_EQ(refs[position].bytes, record["bytes"]);
    EXPECT_EQ(record["peers"].size(), 3u);
    files += record["files"].get<std::int64_t>();
    // Cut full: only the last part leaves room for another entry.
    if (position + 1 < parts.size()) {
      // bytes counts plaintext. An entry here takes well under 1000 bytes, so a part that ends
      // 1028 bytes or more below MAX_OBJECT was cut although the next entry still fitted.
      EXPECT_GT(record["bytes"].get<std::int64_t>() + 1000, MAX_OBJECT - 28);
    }
  }
  EXPECT_EQ(files, static_cast<std::int64_t>(FILES));
  EXPECT_LE(largest_part_, static_cast<std::size_t>(MAX_OBJECT));

  EXPECT_EQ(directories_of(vault_, root_), expected_directories(FILES));
  std::size_t visited = 0;
  for_each_file(vault_, root_, [&](const Json& entry) {
    // A failed ASSERT leaves only the lambda, not the test; visited then stays put and the final
    // count fails as well.
    ASSERT_EQ(encode(entry), encode(chunked_entry(visited)));
    visited += 1;
  });
  EXPECT_EQ(visited, FILES);
}

TEST_F(PartedSnapshot, CatalogueTakesTheRootAsStored) {
  store_root(vault_, root_);
  EXPECT_EQ(encode(vault_.manifest(id_)), encode(root_));
  // Listing fetches no part: with every part gone the root is still listed as it is.
  for (std::size_t i = 0; i < peers_.size(); ++i)
    fs::remove_all(peers_.store(i).root() / "objects");
  std::vector<Json> listed = vault_.snapshots();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(encode(listed[0]), encode(root_));
}

// A part authenticates only at its own place in its own snapshot.
TEST_F(PartedSnapshot, APartMovedElsewhereDoesNotAuthenticate) {
  auto files_of = [&](const Json& root) {
    return failure_of([&] { for_each_file(vault_, root, [](const Json&) {}); });
  };
  ASSERT_EQ(files_of(root_), "no error");
  Json swapped = root_;
  // The records move with their ids and counts intact, so position is the only thing wrong: part 1
  // is now opened as part 0.
  std::swap(swapped["parts"][0], swapped["parts"][1]);
  Json other_snapshot = root_;
  other_snapshot["id"] = random_hex(32);
  Json repeated = root_;
  // Part 0 still opens at its own place; the walk fails at place 1, where the same payload is
  // opened with another context.
  repeated["parts"][1] = repeated["parts"][0];
  for (const auto& [name, root] : {std::pair{"swapped", swapped},
                                   {"another snapshot", other_snapshot},
                                   {"first part again", repeated}}) {
    SCOPED_TRACE(name);
    // A copy that does not authenticate counts as unavailable, so the error is the same as for a
    // lost part.
    EXPECT_EQ(files_of(root), UNAVAILABLE);
    EXPECT_EQ(failure_of([&] { directories_of(vault_, root); }), UNAVAILABLE);
  }
}

// Parts of the test's own making, each sealed at its place, that do not hold what the root
// says they hold.
TEST(ManifestParts, PartsThatDoNotMatchTheirRecordAreRefused) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  using Edit = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Bytes plaintext;
    Edit edit;
  };
  const Bytes sound = encode(
      Json{{"directories", Json::array({"1-Home"})}, {"files", Json::array({chunked_entry(0)})}});
  const std::vector<Case> cases = {
      {"one file more", sound, [](Json& r) { r["files"] = 2; }},
      {"one folder fewer", sound, [](Json& r) { r["directories"] = 0; }},
      {"count as text", sound, [](Json& r) { r["files"] = "1"; }},
      {"count missing", sound, [](Json& r) { r.erase("directories"); }},
      {"folders not an array", encode(Json{{"directories", {{"a", 1}}}, {"files", Json::array()}}),
       [](Json&) {}},
      {"files missing", encode(Json{{"directories", Json::array({"1-Home"})}}), [](Json&) {}},
      {"an array", encode(Json::array({"1-Home"})), [](Json&) {}},
      {"not JSON", "{\"directories\": [", [](Json&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = random_hex(32);
    // Stored for its true place, so each part authenticates and the refusal must come from its
    // content or its record. The edit follows and changes only the record that goes into the root,
    // not the sealed bytes.
    Json record = store_part(vault, id, 0, c.plaintext, 1, 1);
    c.edit(record);
    Json root = root_of(id, Json::array({record}), 1, 1, 1000);
    // Both walks check the whole part, so a wrong file count also stops a walk that wants only
    // folders.
    EXPECT_EQ(failure_of([&] { for_each_file(vault, root, [](const Json&) {}); }), MISMATCHED);
    EXPECT_EQ(failure_of([&] { directories_of(vault, root); }), MISMATCHED);
  }
  // The sound part with its true record reads.
  const std::string id = random_hex(32);
  Json root = root_of(id, Json::array({store_part(vault, id, 0, sound, 1, 1)}), 1, 1, 1000);
  EXPECT_EQ(directories_of(vault, root), std::vector<std::string>{"1-Home"});
}

// Restore and verify of a snapshot in parts: sixty thousand empty files, and a few with
// content whose chunks are stored as a backup stores them.
class PartedHomeFolder : public ::testing::Test {
 protected:
  static constexpr std::size_t EMPTY_FILES = 60000;

  void SetUp() override {
    PartPlacer placer(vault_);
    ManifestWriter writer(vault_, id_, placer.place());
    write_tree(writer, EMPTY_FILES, [](std::size_t file) {
      return Json{{"path", folder_of(file) + "/an-empty-file-of-the-home-folder-" +
                               std::to_string(file) + ".txt"},
                  {"bytes", 0},
                  {"sha256", sha256_hex("")},
                  {"mtime_ns", 1600000000000000000 + static_cast<std::int64_t>(file)},
                  {"chunks", Json::array()}};
    });
    writer.add_directory("1-Home/Letters");
    for (const auto& [name, content] : contents_) writer.add_file(stored_file(name, content));
    // stored_file adds up total_bytes_ as it runs, so the header may be built only after the loop.
    // The three files give 9 + 9 + 4 = 22 bytes.
    root_ = writer.finish(header_of(total_bytes_));
    store_root(vault_, root_);
  }

  // The file's content in one chunk, placed on three peers.
  Json stored_file(const std::string& name, const std::string& content) {
    Bytes payload = vault_.encrypt(content, CHUNK_CONTEXT);
    std::string chunk = sha256_hex(payload);
    // Only the first file with a given content stores its payload. A later one takes the id from
    // the map and its newly sealed payload is dropped, because the hash of that payload could name
    // an object no peer holds.
    if (!chunk_of_.contains(content)) {
      chunk_of_[content] = chunk;
      vault_.replicate("objects", chunk, payload);
    }
    total_bytes_ += static_cast<std::int64_t>(content.size());
    // Equal contents share one chunk, as packed and unchanged files do.
    Json entry = {{"id", chunk_of_[content]}, {"bytes", content.size()}, {"peers", Json::array()}};
    return {{"path", "1-Home/Letters/" + name},
            {"bytes", content.size()},
            {"sha256", sha256_hex(content)},
            {"mtime_ns", 1650000000000000000},
            {"chunks", Json::array({entry})}};
  }

  // Gives the lowest-numbered peer that has the object. With four peers and three copies, a fixed
  // index could hit the one without it.
  std::size_t holder_of(const std::string& kind, const std::string& object_id) const {
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      if (fs::exists(peers_.store(i).path(kind, object_id))) return i;
    }
    throw std::runtime_error("no holder");
  }

  PeerFixture peers_{4};
  Vault vault_ = vault_on(peers_);
  std::string id_ = random_hex(32);
  const std::vector<std::pair<std::string, std::string>> contents_ = {
      {"dear.txt", "Dear all,"}, {"copy-of-dear.txt", "Dear all,"}, {"bye.txt", "Bye."}};
  std::map<std::string, std::string> chunk_of_;
  std::int64_t total_bytes_ = 0;
  Json root_;
  TempDir target_;
};

TEST_F(PartedHomeFolder, RestoresEveryFile) {
  ASSERT_GE(root_["parts"].size(), 2u);
  fs::path destination = target_ / "out";
  Json result = vault_.restore(id_, destination);
  EXPECT_EQ(result.dump(), Json({{"files", EMPTY_FILES + contents_.size()},
                                 {"bytes", total_bytes_},
                                 {"destination", destination.string()}})
                               .dump());
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    files += entry.is_regular_file();
  }
  EXPECT_EQ(files, EMPTY_FILES + contents_.size());
  for (const auto& [name, content] : contents_) {
    EXPECT_EQ(read_text(destination / "1-Home" / "Letters" / name), content);
  }
  fs::path last_empty =
      destination / folder_of(EMPTY_FILES - 1) /
      ("an-empty-file-of-the-home-folder-" + std::to_string(EMPTY_FILES - 1) + ".txt");
  EXPECT_EQ(fs::file_size(last_empty), 0u);
  EXPECT_EQ(mtime_ns_of(last_empty),
            time_as_kept(1600000000000000000 + static_cast<std::int64_t>(EMPTY_FILES - 1)));
}

TEST_F(PartedHomeFolder, MissingPartFailsTheRestoreAndLeavesNothing) {
  const std::string part = root_["parts"][1]["id"];
  // fs::remove merely returns false where a peer has no copy, so the loop can run over all four.
  for (std::size_t i = 0; i < peers_.size(); ++i) fs::remove(peers_.store(i).path("objects", part));
  // Only the second part is gone, so whatever the restore wrote before noticing it must be cleared
  // away, including out itself.
  EXPECT_EQ(failure_of([&] { vault_.restore(id_, target_ / "out"); }), UNAVAILABLE);
  EXPECT_TRUE(fs::is_empty(target_.path()));
}

TEST_F(PartedHomeFolder, VerifyChecksRootPartsThenChunksOnceAndRepairsParts) {
  std::vector<std::pair<std::string, std::string>> expected = {{"snapshots", id_}};
  for (const Json& part : root_["parts"]) expected.emplace_back("objects", part["id"]);
  // Chunks follow the parts in order of first use. Two files share the chunk of "Dear all,", yet
  // it is expected once, and the empty files add nothing. With n parts the list has n + 3 entries.
  for (const std::string& chunk : {chunk_of_.at("Dear all,"), chunk_of_.at("Bye.")}) {
    expected.emplace_back("objects", chunk);
  }
  auto examined = [](const Json& report) {
    std::vector<std::pair<std::string, std::string>> objects;
    for (const Json& entry : report["objects"]) objects.emplace_back(entry["kind"], entry["id"]);
    return objects;
  };
  // The -1 for an id that is not in the report matches no expected count, so a part left out of
  // the report fails the test.
  auto copies_of = [](const Json& report, const std::string& id) {
    for (const Json& entry : report["objects"]) {
      if (entry["id"] == id) return entry["copies_available"].get<int>();
    }
    return -1;
  };

  Json healthy = vault_.verify(id_);
  EXPECT_EQ(examined(healthy), expected);
  EXPECT_EQ(healthy["objects_checked"], expected.size());
  EXPECT_EQ(healthy["minimum_copies"], 3);

  const std::string part = root_["parts"][1]["id"];
  fs::remove(peers_.store(holder_of("objects", part)).path("objects", part));
  Json degraded = vault_.verify(id_);
  EXPECT_EQ(copies_of(degraded, part), 2);
  EXPECT_EQ(degraded["fully_replicated_now"], false);

  // The report of a repairing run gives the copies after the repair, so the count is back from 2
  // to 3. The plain run that follows asks the peers again and so shows that the third copy really
  // exists.
  Json repaired = vault_.verify(id_, true);
  EXPECT_EQ(copies_of(repaired, part), 3);
  Json confirmed = vault_.verify(id_);
  EXPECT_EQ(examined(confirmed), expected);
  EXPECT_EQ(confirmed["minimum_copies"], 3);
}

}  // namespace
}  // namespace zelvo::testing
