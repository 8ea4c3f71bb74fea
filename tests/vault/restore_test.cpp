#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <utility>

#include "common/crypto.h"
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
    Bytes payload = vault.encrypt(plaintext, manifest_part_context(id, parts.size()));
    std::string part_id = sha256_hex(payload);
    parts.push_back({{"id", part_id},
                     {"bytes", plaintext.size()},
                     {"files", part["files"].size()},
                     {"directories", part["directories"].size()},
                     {"peers", vault.replicate("objects", part_id, payload)}});
  }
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
    if (items_done != total_items_ || acted_) return;
    acted_ = true;
    for (const fs::path& entry : fs::directory_iterator(parent_)) {
      if (entry.filename().string().starts_with(".zelvo-restore-")) action_(entry);
    }
  }
  void finish() override {}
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
  Vault vault_ = vault_on(peers_);
  TempDir source_;
  TempDir target_;
};

TEST_F(RestoreTest, RebuildsExactBytesAndNanosecondTimes) {
  fs::path docs = source_ / "Docs";
  fs::create_directories(docs / "Letters" / "Old");
  fs::create_directories(docs / "Empty");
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
  timespec before_1970[2] = {{-2, 876543211}, {-2, 876543211}};
  ASSERT_EQ(utimensat(AT_FDCWD, (docs / "Letters" / "a.txt").c_str(), before_1970, 0), 0);
  Json manifest = vault_.backup({docs});

  fs::path destination = target_ / "missing" / "parents" / "out";
  Json result = vault_.restore(manifest["id"].get<std::string>(), destination);

  EXPECT_EQ(result.dump(),
            Json({{"files", 4}, {"bytes", MiB + 1 + 4 + 3}, {"destination", destination.string()}})
                .dump());
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_text(destination / "1-Docs" / name), content);
    EXPECT_EQ(mtime_ns_of(destination / "1-Docs" / name), mtime_ns_of(docs / name));
  }
  EXPECT_TRUE(fs::is_empty(destination / "1-Docs" / "Empty"));
  EXPECT_EQ(names_in(destination), std::vector<std::string>{"1-Docs"});
  EXPECT_EQ(names_in(destination.parent_path()), std::vector<std::string>{"out"});
}

TEST_F(RestoreTest, ServesChunksFromTheOnlyPeerThatHasThem) {
  write_text(source_ / "a.bin", std::string(MiB + 3, 'x'));
  Json manifest = vault_.backup({source_.path()});
  for (std::size_t i : {0, 1}) fs::remove_all(peers_.store(i).root() / "objects");
  Json result = vault_.restore(manifest["id"].get<std::string>(), target_ / "out");
  EXPECT_EQ(result["bytes"], MiB + 3);
  EXPECT_EQ(read_text(target_ / "out" / manifest["directories"][0].get<std::string>() / "a.bin"),
            std::string(MiB + 3, 'x'));
}

TEST_F(RestoreTest, RefusesExistingDestinations) {
  write_text(source_ / "a.txt", "a");
  std::string id = vault_.backup({source_.path()})["id"];
  const std::string refused = "AlreadyExists: Restore into a new folder to protect existing files";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"empty folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"file", [](const fs::path& p) { write_text(p, "keep"); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent-target", p); }},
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
  std::string chunk = manifest["files"][0]["chunks"][1]["id"];
  for (std::size_t i = 0; i < peers_.size(); ++i)
    fs::remove(peers_.store(i).path("objects", chunk));
  EXPECT_EQ(failure_of([&] { vault_.restore(manifest["id"].get<std::string>(), target_ / "out"); }),
            "PeerError: No available, authentic copy of a required object");
  EXPECT_TRUE(fs::is_empty(target_.path()));
}

TEST_F(RestoreTest, AnIdNoPeerKnowsIsNoSavedVersion) {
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
         fs::create_directory_symlink(theirs, staging);
       }},
      {"a folder of the same name",
       [](const fs::path& staging, const fs::path&) { fs::create_directory(staging); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir parent;
    TempDir theirs;
    fs::path staging_name;
    AtTheLastFile swap(parent.path(), [&](const fs::path& staging) {
      staging_name = staging.filename();
      fs::rename(staging, parent / "moved");
      c.swap_in(staging, theirs.path());
    });

    EXPECT_EQ(failure_of([&] { vault_.restore(id, parent / "out", &swap); }),
              "StateError: Staging folder was replaced during the restore; retry into a new folder");
    ASSERT_TRUE(swap.acted());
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

}  // namespace
}  // namespace zelvo::testing
