/*
 * Restores snapshots from a small group of test peers and checks either the rebuilt bytes, times
 * and result, or the exact error and what is left on disk. Some snapshots come straight from a
 * backup; others are manifests edited or built here, then sealed and stored by store_manifest or
 * store_in_parts so that restore reads them as it would a backup's own. Progress callbacks let
 * tests act at a chosen moment or see how far a restore got. Clients that count object requests
 * show how often a pack is fetched and which peers are asked first.
 */
#include <cctype>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "peer/peer_client.h"
#include "support/examine.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/manifest_parts.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

// Stores a manifest of the test's own making, as a backup of this vault would.
std::string store_manifest(Vault& vault, Json manifest) {
  // The id is new on each call, so the same manifest can be stored repeatedly. The manifest, the
  // seal and the object's name get the same one. The manifest is taken by value, so the caller's
  // copy keeps its old id.
  std::string id = random_hex(32);
  manifest["id"] = id;
  vault.replicate("snapshots", id, sealed_manifest(vault, manifest, id));
  return id;
}

// The same manifest stored in parts, as a backup too large for one object stores it: the
// folders and the first file in one part, the other files in a second, each sealed at its
// place, under a root that names them.
std::string store_in_parts(Vault& vault, Json manifest) {
  std::string id = random_hex(32);
  Json first = {{"directories", manifest["directories"]}, {"files", Json::array()}};
  Json second = {{"directories", Json::array()}, {"files", Json::array()}};
  for (std::size_t i = 0; i < manifest["files"].size(); ++i) {
    (i == 0 ? first : second)["files"].push_back(manifest["files"][i]);
  }
  Json parts = Json::array();
  for (const Json& part : {first, second}) {
    Bytes plaintext = encode(part);
    // parts.size() is the place of the part being sealed, 0 and then 1, so encrypting must come
    // before push_back. The part is named by the hash of its encrypted payload, while bytes counts
    // the plaintext.
    Bytes payload = vault.encrypt(plaintext, manifest_part_context(id, parts.size()));
    std::string part_id = sha256_hex(payload);
    parts.push_back({{"id", part_id},
                     {"bytes", plaintext.size()},
                     {"files", part["files"].size()},
                     {"directories", part["directories"].size()},
                     {"peers", vault.replicate("objects", part_id, payload)}});
  }
  // The counts are taken from the manifest as given, and total_bytes is copied, not summed. An
  // edit that falsifies the total therefore survives into this form and is left for the restore to
  // catch.
  Json root = {{"version", ROOT_MANIFEST_VERSION},
               {"id", id},
               {"created", manifest["created"]},
               {"retention_days", manifest["retention_days"]},
               {"copies_required", manifest["copies_required"]},
               {"total_bytes", manifest["total_bytes"]},
               {"file_count", manifest["files"].size()},
               {"directory_count", manifest["directories"].size()},
               {"parts", parts}};
  vault.replicate("snapshots", id, sealed_manifest(vault, root, id));
  return id;
}

using StoreManifest = std::string (*)(Vault&, Json);
const std::vector<std::pair<const char*, StoreManifest>> STORED_FORMS = {
    {"one object", store_manifest}, {"in parts", store_in_parts}};

// Does something to the staging folder once the last file is rebuilt and verified: the
// moment after which only the publishing rename remains.
class AtTheLastFile : public Progress {
 public:
  AtTheLastFile(fs::path parent, std::function<void(const fs::path& staging)> action)
      : parent_(std::move(parent)), action_(std::move(action)) {}
  void start(std::int64_t total_items, std::int64_t) override { total_items_ = total_items; }
  void advance(std::int64_t items_done, std::int64_t) override {
    // acted_ is set before the action runs, so a repeated report of the last item does not run it
    // again. The initial total of -1 cannot equal a count of finished items, so nothing happens
    // before start has been called.
    if (items_done != total_items_ || acted_) return;
    acted_ = true;
    for (const fs::path& entry : fs::directory_iterator(parent_)) {
      if (entry.filename().string().starts_with(".zelvo-restore-")) action_(entry);
    }
  }
  void finish() override {}
  // Lets a test confirm that the action really took place, since a restore that failed earlier
  // would not have reached it.
  bool acted() const { return acted_; }

 private:
  fs::path parent_;
  std::function<void(const fs::path&)> action_;
  std::int64_t total_items_ = -1;
  bool acted_ = false;
};

class RestoreTest : public ::testing::Test {
 protected:
  PeerFixture peers_{3};
  // Made from peers_, so the peers must be declared first. Members are destroyed in reverse order,
  // so the peers also outlive the vault that talks to them.
  Vault vault_ = vault_on(peers_);
  TempDir source_;
  TempDir target_;
};

TEST_F(RestoreTest, RebuildsExactBytesAndNanosecondTimes) {
  fs::path docs = source_ / "Docs";
  fs::create_directories(docs / "Letters" / "Old");
  fs::create_directories(docs / "Empty");
  // One byte more than a MiB. The pattern repeats every 251 bytes, which does not divide a power
  // of two, so blocks of such a size that were swapped or repeated would show.
  std::string large(MiB + 1, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
  const std::map<fs::path, std::string> files = {{"big.bin", large},
                                                 {"empty.txt", ""},
                                                 {"Letters/a.txt", "dear"},
                                                 {"Letters/Old/b.txt", "old"}};
  std::int64_t time = 1234567890123456789;
  for (const auto& [name, content] : files) {
    write_text(docs / name, content);
    set_mtime_ns(docs / name, time += 1111);
  }
  // A time before 1970 checks that seconds are rounded downwards and not towards zero: the value
  // is -2 s plus a positive count of nanoseconds, not -1 s minus a remainder.
  set_mtime_ns(docs / "Letters" / "a.txt", -1123456789);  // 876543211 ns into the second before -1 s
  Json manifest = vault_.backup({docs});

  fs::path destination = target_ / "missing" / "parents" / "out";
  Json result = vault_.restore(manifest["id"].get<std::string>(), destination);

  EXPECT_EQ(result.dump(),
            Json({{"files", 4}, {"bytes", MiB + 1 + 4 + 3}, {"destination", destination.string()}})
                .dump());
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_text(destination / "1-Docs" / name), content);
    // The time is compared with what the source's file system kept, not with the number asked for,
    // so a coarser clock there does not fail the test by itself.
    EXPECT_EQ(mtime_ns_of(destination / "1-Docs" / name), mtime_ns_of(docs / name));
  }
  EXPECT_TRUE(fs::is_empty(destination / "1-Docs" / "Empty"));
  // A staging folder or other leftover inside the destination or beside it would appear in these
  // two lists.
  EXPECT_EQ(names_in(destination), std::vector<std::string>{"1-Docs"});
  EXPECT_EQ(names_in(destination.parent_path()), std::vector<std::string>{"out"});
}

TEST_F(RestoreTest, ServesChunksFromTheOnlyPeerThatHasThem) {
  write_text(source_ / "a.bin", std::string(MiB + 3, 'x'));
  Json manifest = vault_.backup({source_.path()});
  // Only the objects go from two of the three peers. Their copies of the manifest are stored under
  // another kind and stay, so the restore can still read the manifest there but must turn to the
  // third peer for content.
  for (std::size_t i : {0, 1}) fs::remove_all(peers_.store(i).root() / "objects");
  Json result = vault_.restore(manifest["id"].get<std::string>(), target_ / "out");
  EXPECT_EQ(result["bytes"], MiB + 3);
  EXPECT_EQ(read_text(target_ / "out" / manifest["directories"][0].get<std::string>() / "a.bin"),
            std::string(MiB + 3, 'x'));
}

TEST_F(RestoreTest, RefusesExistingDestinations) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  write_text(source_ / "a.txt", "a");
  std::string id = vault_.backup({source_.path()})["id"];
  const std::string refused = "AlreadyExists: Restore into a new folder to protect existing files";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  // What counts is that the name is taken, not what it holds. A dangling link looks absent to a
  // check that follows links, so that case needs a look at the name itself.
  const std::vector<Case> cases = {
      {"empty folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"file", [](const fs::path& p) { write_text(p, "keep"); }},
      {"dangling link", [](const fs::path& p) { ::zelvo::testing::make_symlink("/nonexistent-target", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir parent;
    c.prepare(parent / "out");
    EXPECT_EQ(failure_of([&] { vault_.restore(id, parent / "out"); }), refused);
    EXPECT_EQ(names_in(parent.path()), std::vector<std::string>{"out"});
  }
}

TEST_F(RestoreTest, MissingChunkFailsAndLeavesNothing) {
  write_text(source_ / "a.bin", std::string(MiB + 3, 'x'));
  Json manifest = vault_.backup({source_.path()});
  // A file of MiB + 3 bytes spans more than one chunk. Losing the second leaves the first
  // available, so the restore has part of the file within reach and must still leave nothing
  // behind.
  std::string chunk = manifest["files"][0]["chunks"][1]["id"];
  for (std::size_t i = 0; i < peers_.size(); ++i)
    fs::remove(peers_.store(i).path("objects", chunk));
  EXPECT_EQ(failure_of([&] { vault_.restore(manifest["id"].get<std::string>(), target_ / "out"); }),
            "PeerError: No available, authentic copy of a required object");
  EXPECT_TRUE(fs::is_empty(target_.path()));
}

TEST_F(RestoreTest, AnIdNoPeerKnowsIsNoSavedVersion) {
  // The error depends on how sure the answer is. With all three peers answering, an unknown id is
  // reported as no saved version; with one offline, the restore can only say that no copy was to
  // be had.
  const std::string unknown = random_hex(32);
  EXPECT_EQ(failure_of([&] { vault_.restore(unknown, target_ / "out"); }),
            "StateError: No saved version with this id: " + unknown);
  // The peer that is down may hold it.
  peers_.take_offline(2);
  EXPECT_EQ(failure_of([&] { vault_.restore(unknown, target_ / "out"); }),
            "PeerError: No available, authentic copy of a required object");
  EXPECT_TRUE(fs::is_empty(target_.path()));
}

// Whoever may rename entries beside the destination swaps the verified staging folder for
// something of their own just before it is published.
TEST_F(RestoreTest, StagingFolderSwappedBeforePublishingIsRefused) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  write_text(source_ / "a.txt", "alpha");
  write_text(source_ / "b.txt", "beta");
  std::string id = vault_.backup({source_.path()})["id"];
  struct Case {
    const char* name;
    std::function<void(const fs::path& staging, const fs::path& theirs)> swap_in;
  };
  const std::vector<Case> cases = {
      {"a link to their folder",
       [](const fs::path& staging, const fs::path& theirs) {
         ::zelvo::testing::make_directory_symlink(theirs, staging);
       }},
      {"a folder of the same name",
       [](const fs::path& staging, const fs::path&) { fs::create_directory(staging); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir parent;
    TempDir theirs;
    fs::path staging_name;
    // The callback runs inside restore and captures its surroundings by reference, so they must
    // live until that call returns. It first moves the real folder away and then puts something
    // else under the name the restore is about to publish.
    AtTheLastFile swap(parent.path(), [&](const fs::path& staging) {
      staging_name = staging.filename();
      fs::rename(staging, parent / "moved");
      c.swap_in(staging, theirs.path());
    });

    EXPECT_EQ(failure_of([&] { vault_.restore(id, parent / "out", &swap); }),
              "StateError: Staging folder was replaced during the restore; retry into a new folder");
    ASSERT_TRUE(swap.acted());
    // symlink_status looks at the name itself, so a published link would count as well, even one
    // that leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(parent / "out"))) << "the destination must not appear";
    EXPECT_TRUE(fs::is_empty(theirs.path())) << "nothing was written into their folder";
    // The rebuilt files went with the folder that was worked on, and were cleaned up there;
    // what was swapped in is not ours and stays.
    EXPECT_TRUE(fs::is_empty(parent / "moved"));
    EXPECT_EQ(names_in(parent.path()),
              (std::vector<std::string>{staging_name.string(), "moved"}));
  }
}

TEST_F(RestoreTest, HostileManifestsAreRefusedAndLeaveNothing) {
  write_text(source_ / "a.txt", "alpha");
  write_text(source_ / "b.txt", "beta");
  // a.txt holds 5 bytes and b.txt 4, which makes a total of 9. The wrong numbers below are chosen
  // against these: a chunk length of 4 for the first file, a size of 5 for the second and a total
  // of 10.
  Json good = vault_.backup({source_.path()});
  std::string label = good["directories"][0];

  using Edit = std::function<void(Json&)>;
  auto path_of_first = [](std::string path) {
    return Edit([path](Json& m) { m["files"][0]["path"] = path; });
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // The path cases expect the same errors on each platform: drive prefixes, backslashes and names
  // that differ only in case are refused even where the file system would allow them.
  const std::vector<Case> cases = {
      {"step upwards", path_of_first(label + "/../a.txt"),
       "InvalidInput: Unsupported Windows filename"},
      {"doubled slash", path_of_first(label + "//a.txt"),
       "InvalidInput: Unsupported Windows filename"},
      {"leading slash", path_of_first("/" + label + "/a.txt"),
       "InvalidInput: Absolute restore paths are forbidden"},
      {"backslash", path_of_first(label + "\\a.txt"), "InvalidInput: Unsafe restore path"},
      {"drive prefix", path_of_first("C:/a.txt"),
       "InvalidInput: Absolute restore paths are forbidden"},
      {"not text", Edit([](Json& m) { m["files"][0]["path"] = 7; }),
       "InvalidInput: Unsafe restore path"},
      {"folder upwards", Edit([](Json& m) { m["directories"].push_back("x/.."); }),
       "InvalidInput: Unsupported Windows filename"},
      {"duplicate path", path_of_first(label + "/b.txt"), "InvalidInput: Duplicate restore path"},
      {"case-only duplicate", path_of_first(label + "/B.TXT"),
       "InvalidInput: Duplicate restore path"},
      {"chunk length", Edit([](Json& m) { m["files"][0]["chunks"][0]["bytes"] = 4; }),
       "InvalidInput: Chunk length mismatch"},
      {"digest", Edit([](Json& m) { m["files"][1]["sha256"] = sha256_hex("other"); }),
       "InvalidInput: Restored file failed integrity verification"},
      {"digest not as lower-case hex", Edit([](Json& m) {
         // The digest's value is unchanged and only the case of its letters differs, so the
         // refusal shows that digests are compared as exact text.
         std::string digest = m["files"][1]["sha256"].get<std::string>();
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["files"][1]["sha256"] = digest;
       }),
       "InvalidInput: Restored file failed integrity verification"},
      {"file size", Edit([](Json& m) { m["files"][1]["bytes"] = 5; }),
       "InvalidInput: Restored file failed integrity verification"},
      // Files are checked after their sync while later ones are written: the failure
      // reported is still the first in file order.
      {"first file's digest, second file's chunk length", Edit([](Json& m) {
         m["files"][0]["sha256"] = sha256_hex("other");
         m["files"][1]["chunks"][0]["bytes"] = 3;
       }),
       "InvalidInput: Restored file failed integrity verification"},
      {"first file's chunk length, second file's digest", Edit([](Json& m) {
         m["files"][0]["chunks"][0]["bytes"] = 4;
         m["files"][1]["sha256"] = sha256_hex("other");
       }),
       "InvalidInput: Chunk length mismatch"},
      {"total", Edit([](Json& m) { m["total_bytes"] = 10; }),
       "InvalidInput: Snapshot size mismatch"},
      {"missing member", Edit([](Json& m) { m["files"][0].erase("mtime_ns"); }),
       "MissingField: 'mtime_ns'"},
  };
  for (const auto& [form, store] : STORED_FORMS) {
    SCOPED_TRACE(form);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Json manifest = good;
      c.edit(manifest);
      std::string id = store(vault_, manifest);
      TempDir parent;
      EXPECT_EQ(failure_of([&] { vault_.restore(id, parent / "out"); }), c.expected);
      EXPECT_TRUE(fs::is_empty(parent.path())) << "no destination and no staging folder";
    }
    // The untouched manifest restores, so each refusal above came from its one edit.
    TempDir parent;
    Json result = vault_.restore(store(vault_, good), parent / "out");
    EXPECT_EQ(result["files"], 2);
    EXPECT_EQ(result["bytes"], good["total_bytes"]);
    EXPECT_EQ(read_text(parent / "out" / label / "b.txt"), "beta");
  }
}

// The objects fetched from a group of real peers, counted by id.
class FetchCounts {
 public:
  // One instance is shared by the clients of several peers, and the lock keeps the counts right
  // when they are called from different threads.
  void add(const std::string& id) {
    std::lock_guard lock(mutex_);
    counts_[id] += 1;
  }
  int of(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(id);
    return found == counts_.end() ? 0 : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

// A real peer's client that counts every object it fetches.
class CountingClient : public Client {
 public:
  CountingClient(const Json& descriptor, std::shared_ptr<FetchCounts> counts)
      : Client(descriptor["url"], descriptor["token"], descriptor["peer_id"]),
        counts_(std::move(counts)) {}

  Bytes request(const std::string& path, std::optional<BytesView> data) override {
    constexpr std::string_view objects = "/v1/objects/";
    // Only requests without a body for an object count; uploads and snapshot requests pass through
    // uncounted. Counting comes before the request is sent, so a peer that turns out not to have
    // the object adds one too, which the fetch order test relies on.
    if (!data && path.starts_with(objects)) counts_->add(path.substr(objects.size()));
    return Client::request(path, data);
  }

 private:
  std::shared_ptr<FetchCounts> counts_;
};

// Small files packed one after another into shared chunks, each chunk encrypted and placed as
// a backup places one, beside files in chunks of their own; and the manifest that lists them.
class PackedSnapshot {
 public:
  explicit PackedSnapshot(Vault& vault) : vault_(vault) {}

  // One pack chunk holding the contents in order; the files' entries, in the same order.
  std::vector<Json> pack(const std::vector<std::pair<std::string, std::string>>& files) {
    // Contents are joined without separators, and each entry finds its own by offset and size. For
    // alpha, beta and gamma the pack is 14 bytes long and the offsets are 0, 5 and 9. The entries
    // share the pack's id, length and peers, and their chunks list stays empty.
    Bytes plaintext;
    for (const auto& [path, content] : files) plaintext += content;
    Json chunk = place(plaintext);
    std::vector<Json> entries;
    std::int64_t offset = 0;
    for (const auto& [path, content] : files) {
      Json entry = entry_of(path, content);
      entry["packed"] = {{"id", chunk["id"]},
                         {"bytes", plaintext.size()},
                         {"offset", offset},
                         {"peers", chunk["peers"]}};
      offset += static_cast<std::int64_t>(content.size());
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  // A file in a chunk of its own, or in none when it is empty.
  Json unpacked(const std::string& path, const std::string& content) {
    Json entry = entry_of(path, content);
    if (!content.empty()) entry["chunks"].push_back(place(content));
    return entry;
  }

  // Version 3: the single form that may hold packed entries.
  static Json manifest(const Json& directories, const std::vector<Json>& files) {
    // store_manifest and store_in_parts put in a new id, so the one given here does not reach the
    // peers. total_bytes is summed from the files, so it agrees with them unless a test edits it.
    Json manifest = manifest_of(std::string(64, '0'), "2025-06-01T00:00:00+00:00");
    manifest["version"] = 3;
    manifest["directories"] = directories;
    std::int64_t total = 0;
    for (const Json& file : files) {
      manifest["files"].push_back(file);
      total += file["bytes"].get<std::int64_t>();
    }
    manifest["total_bytes"] = total;
    return manifest;
  }

  const std::string& content_of(const std::string& path) const { return contents_.at(path); }

 private:
  // Encrypts and stores in one step, so the payload has been sent to the peers before an entry
  // names its id. The id is the hash of the encrypted bytes, while bytes is the length of the
  // plaintext.
  Json place(const Bytes& plaintext) {
    Bytes payload = vault_.encrypt(plaintext, CHUNK_CONTEXT);
    std::string id = sha256_hex(payload);
    return {{"id", id},
            {"bytes", plaintext.size()},
            {"peers", vault_.replicate("objects", id, payload)}};
  }

  Json entry_of(const std::string& path, const std::string& content) {
    // The content is kept under its path for later comparison, and a second entry for the same
    // path would replace it. Times go up by 1111 ns per entry, so no two entries share one.
    contents_[path] = content;
    mtime_ns_ += 1111;
    return {{"path", path},
            {"bytes", content.size()},
            {"sha256", sha256_hex(content)},
            {"mtime_ns", mtime_ns_},
            {"chunks", Json::array()}};
  }

  // A reference, so the vault must outlive this object. PackedRestoreTest meets this by inheriting
  // vault_, which is built before its own members and destroyed after them.
  Vault& vault_;
  std::map<std::string, std::string> contents_;
  std::int64_t mtime_ns_ = 1700000000000000000;
};

// Whether a restore got as far as knowing its totals: past planning, so past every check
// made before anything is written.
class StartWatch : public Progress {
 public:
  void start(std::int64_t, std::int64_t) override { started_ = true; }
  void advance(std::int64_t, std::int64_t) override {}
  void finish() override {}
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

class PackedRestoreTest : public RestoreTest {
 protected:
  // Same key and same peers as vault_, so it can open what vault_ stored, but its clients report
  // to counts_. Storing through vault_ and restoring through this one limits the counts to the
  // restore's own requests.
  Vault counting_vault() {
    std::vector<ClientPtr> clients;
    for (const Json& descriptor : peers_.descriptors()) {
      clients.push_back(std::make_shared<CountingClient>(descriptor, counts_));
    }
    return Vault(vault_.key(), std::move(clients), GiB);
  }

  PackedSnapshot snapshot_{vault_};
  std::shared_ptr<FetchCounts> counts_ = std::make_shared<FetchCounts>();
};

TEST_F(PackedRestoreTest, RestoresPackedFilesByteForByteFetchingEachPackOncePerRun) {
  std::string binary(3000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i % 253);
  const std::vector<Json> shared = snapshot_.pack({{"1-Small/a.txt", "alpha"},
                                                   {"1-Small/b.txt", "beta"},
                                                   {"1-Small/Sub/c.txt", "gamma"},
                                                   {"1-Small/d.txt", "delta"}});
  const std::vector<Json> alone = snapshot_.pack({{"1-Small/alone.bin", binary}});
  // The shared pack's files in two runs. A file without a pack leaves a run whole; another
  // pack ends it.
  const std::vector<Json> files = {shared[0],
                                   shared[1],
                                   snapshot_.unpacked("1-Small/empty.txt", ""),
                                   shared[2],
                                   snapshot_.unpacked("1-Small/own.txt", "in a chunk of its own"),
                                   alone[0],
                                   shared[3]};
  const Json manifest = PackedSnapshot::manifest(Json::array({"1-Small", "1-Small/Sub"}), files);
  const std::string shared_pack = shared[0]["packed"]["id"];
  const std::string alone_pack = alone[0]["packed"]["id"];
  Vault counted = counting_vault();

  for (const auto& [form, store] : STORED_FORMS) {
    SCOPED_TRACE(form);
    // The counts run on over both forms, so each round measures its own increase.
    const int shared_before = counts_->of(shared_pack);
    const int alone_before = counts_->of(alone_pack);
    fs::path destination = target_ / form;
    Json result = counted.restore(store(vault_, manifest), destination);

    EXPECT_EQ(result.dump(), Json({{"files", files.size()},
                                   {"bytes", manifest["total_bytes"]},
                                   {"destination", destination.string()}})
                                 .dump());
    for (const Json& file : files) {
      const std::string path = file["path"];
      SCOPED_TRACE(path);
      EXPECT_EQ(read_text(destination / path), snapshot_.content_of(path));
      EXPECT_EQ(mtime_ns_of(destination / path), time_as_kept(file["mtime_ns"].get<std::int64_t>()));
    }
    // The first run covers a.txt, b.txt and c.txt, with empty.txt and own.txt passing through it;
    // alone.bin then ends it, and d.txt needs the shared pack fetched again. A request to a peer
    // without the pack would also count, so exactly 2 means that none missed.
    EXPECT_EQ(counts_->of(shared_pack) - shared_before, 2) << "once for each run naming it";
    EXPECT_EQ(counts_->of(alone_pack) - alone_before, 1);
  }
}

TEST_F(PackedRestoreTest, HostilePackedEntriesAreRefusedAndLeaveNothing) {
  const std::vector<Json> files = snapshot_.pack(
      {{"1-Small/a.txt", "alpha"}, {"1-Small/b.txt", "beta"}, {"1-Small/c.txt", "gamma"}});
  const Json good = PackedSnapshot::manifest(Json::array({"1-Small"}), files);
  const std::string pack = files[0]["packed"]["id"];
  std::string upper_pack = pack;
  for (char& c : upper_pack) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  using Edit = std::function<void(Json&)>;
  auto packed_of = [](std::size_t file, const char* name, Json value) {
    return Edit([=](Json& m) { m["files"][file]["packed"][name] = value; });
  };
  const std::string mismatched = "InvalidInput: Unsupported or mismatched snapshot";
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
    // True where the entry alone shows the fault, so that restore must fail before it announces
    // its totals. False where the pack has to be asked for first.
    bool before_writing;
  };
  // The good slices are 0 to 5, 5 to 9 and 9 to 14 of a 14-byte pack. Offset 10 for the third
  // would end at 15, one past the end. The path case keeps the id's length, so a length check
  // alone would let it by. With the largest 64-bit offset, simply adding the file's size would
  // overflow.
  const std::vector<Case> cases = {
      {"packed not an object", Edit([](Json& m) { m["files"][1]["packed"] = Json::array(); }),
       mismatched, true},
      {"pack id not an identifier", packed_of(1, "id", upper_pack), mismatched, true},
      {"pack id a path", packed_of(1, "id", "../" + pack.substr(3)), mismatched, true},
      {"pack id not text", packed_of(1, "id", 7), mismatched, true},
      {"pack id missing", Edit([](Json& m) { m["files"][1]["packed"].erase("id"); }),
       "MissingField: 'id'", true},
      {"offset missing", Edit([](Json& m) { m["files"][2]["packed"].erase("offset"); }),
       "MissingField: 'offset'", true},
      {"an empty pack", packed_of(0, "bytes", 0), mismatched, true},
      {"a pack larger than a chunk", packed_of(0, "bytes", CHUNK_SIZE + 1), mismatched, true},
      {"pack length as text", packed_of(0, "bytes", "14"), mismatched, true},
      {"negative offset", packed_of(1, "offset", -1), mismatched, true},
      {"slice past the pack's end", packed_of(2, "offset", 10), mismatched, true},
      {"offset beyond any length", packed_of(2, "offset", std::numeric_limits<std::int64_t>::max()),
       mismatched, true},
      {"file of no bytes", Edit([](Json& m) {
         // The digest of empty content is put in as well, so size and digest agree and what
         // remains at fault is a file of no bytes inside a pack.
         m["files"][1]["bytes"] = 0;
         m["files"][1]["sha256"] = sha256_hex("");
       }),
       mismatched, true},
      {"chunks beside the pack", Edit([=](Json& m) {
         m["files"][1]["chunks"].push_back({{"id", pack}, {"bytes", 14}, {"peers", Json::array()}});
       }),
       mismatched, true},
      {"chunks missing", Edit([](Json& m) { m["files"][1].erase("chunks"); }),
       "MissingField: 'chunks'", true},
      // What only the pack itself can tell.
      {"the first file names another pack length", packed_of(0, "bytes", 13),
       "InvalidInput: Chunk length mismatch", false},
      {"a later file of the run names another pack length", packed_of(2, "bytes", 15),
       "InvalidInput: Chunk length mismatch", false},
      {"a slice of other bytes", packed_of(1, "offset", 4),
       "InvalidInput: Restored file failed integrity verification", false},
      {"a pack no peer holds", packed_of(1, "id", random_hex(32)),
       "PeerError: No available, authentic copy of a required object", false},
  };
  for (const auto& [form, store] : STORED_FORMS) {
    SCOPED_TRACE(form);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Json manifest = good;
      c.edit(manifest);
      std::string id = store(vault_, manifest);
      TempDir parent;
      StartWatch watch;
      EXPECT_EQ(failure_of([&] { vault_.restore(id, parent / "out", &watch); }), c.expected);
      // The last four cases pass planning because each slice still fits the length its entry
      // names, such as 0 to 5 in 13 and 9 to 14 in 15. Offset 4 for the second file reads abet
      // where beta was packed, which only the digest reveals.
      EXPECT_EQ(watch.started(), !c.before_writing);
      EXPECT_TRUE(fs::is_empty(parent.path())) << "no destination and no staging folder";
    }
    // The untouched manifest restores, so each refusal above came from its one edit.
    TempDir parent;
    Json result = vault_.restore(store(vault_, good), parent / "out");
    EXPECT_EQ(result["bytes"], 14);
    EXPECT_EQ(read_text(parent / "out" / "1-Small" / "b.txt"), "beta");
  }
}

// A chunk's copies are on the peers its entry records; a restore asks those first, and only
// then the rest in vault order, so a faithful record costs one request a chunk.
TEST(RestoreFetchOrder, AsksThePeersTheManifestRecordsFirst) {
  PeerFixture peers(5);
  Vault vault = vault_on(peers);
  auto counts = std::make_shared<FetchCounts>();
  std::vector<ClientPtr> clients;
  for (const Json& descriptor : peers.descriptors()) clients.push_back(std::make_shared<CountingClient>(descriptor, counts));
  Vault counted(vault.key(), clients, GiB);
  TempDir source, target;
  // Files too large to be packed, one chunk each: with three copies on five peers, a walk in
  // vault order would miss on the first peer for about two chunks in five.
  for (int i = 0; i < 12; ++i) write_text(source / ("f" + std::to_string(i)), std::string(600 * 1024, static_cast<char>('a' + i)));
  const Json stored = vault.backup({source.path()});
  const std::string root = stored["directories"][0];

  // Finds the first peer in vault order that the record does not name. With three copies on five
  // peers there are two such peers, so the throw is reached only if the placement changes.
  auto lacking = [&](const Json& recorded) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (std::find(recorded.begin(), recorded.end(), Json(peers.store(i).id())) == recorded.end()) return peers.store(i).id();
    }
    throw std::logic_error("every peer holds the chunk");
  };
  // Requests a walk in vault order makes: up to and including the first holder.
  auto vault_order_requests = [&](const Json& recorded) {
    // If the recorded holders are the second, fourth and fifth peers, the walk misses once and
    // hits at the second, giving 2.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (std::find(recorded.begin(), recorded.end(), Json(peers.store(i).id())) != recorded.end()) return int(i) + 1;
    }
    throw std::logic_error("no peer holds the chunk");
  };
  using Change = std::function<int(Json& peers_recorded)>;  // edits the record, returns the requests expected
  // A peer without a copy costs one miss before the hit. An id that belongs to no client costs
  // nothing, as there is nobody to ask. For no record, the expected count must be worked out
  // before r is set to null, since it reads the holders from r.
  const std::vector<std::pair<const char*, Change>> cases = {
      {"as recorded", [](Json&) { return 1; }},
      {"the first recorded peer left out", [](Json& r) { r.erase(r.begin()); return 1; }},
      {"a peer without a copy named first", [&](Json& r) { r.insert(r.begin(), lacking(r)); return 2; }},
      {"a peer no longer in the vault named first", [](Json& r) { r.insert(r.begin(), random_hex(32)); return 1; }},
      {"no record", [&](Json& r) { int expected = vault_order_requests(r); r = nullptr; return expected; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Json manifest = stored;
    std::map<std::string, int> expected;
    for (Json& file : manifest["files"]) {
      // A reference into the copied manifest, so the change reaches what is stored afterwards.
      // Each file has just this one chunk.
      Json& chunk = file["chunks"][0];
      expected[chunk["id"]] = change(chunk["peers"]);
    }
    std::map<std::string, int> before;
    // Earlier cases fetched the same chunks, so only the increase from here on belongs to this
    // restore.
    for (const auto& [id, requests] : expected) before[id] = counts->of(id);
    const fs::path destination = target / name;
    counted.restore(store_manifest(vault, manifest), destination);
    for (const auto& [id, requests] : expected) EXPECT_EQ(counts->of(id) - before[id], requests) << id;
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(read_text(destination / root / ("f" + std::to_string(i))), std::string(600 * 1024, static_cast<char>('a' + i)));
    }
  }
}

}  // namespace
}  // namespace zelvo::testing
