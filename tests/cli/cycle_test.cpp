/*
 * Runs the zelvo binary against real storage peers and checks its exit codes, its output, the
 * restored files and what the peers hold afterwards. The base fixture exports a recovery kit for
 * its peers, and its zelvo method puts the subcommand and that kit in front of a test's own
 * arguments; succeed also demands exit code 0 and parses the printed JSON. One derived fixture
 * adds a fourth peer, so that a lost copy has somewhere to go. Another stores manifests under
 * chosen ids through a Vault, without running a backup.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/crypto.h"

#include "common/json.h"
#include "support/examine.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

// Real peers, a recovery kit for them, and the real binary run against the kit.
class CycleCli : public ::testing::Test {
 protected:
  // Three peers are just enough for the three copies of each object, so every peer holds
  // everything. The kit can be written here because work_ is already built when the body runs.
  explicit CycleCli(std::size_t peer_count = 3) : peers_(peer_count) {
    vault_on(peers_).export_kit(kit());
  }

  fs::path kit() const { return work_ / "kit.json"; }

  ProcessResult zelvo(const std::string& subcommand, std::vector<std::string> args,
                      const ProcessOptions& options = {}) {
    // The test's arguments come last: zelvo("verify", {id}) runs "verify --kit <kit> <id>", and
    // options such as --repair may be among them.
    args.insert(args.begin(), {subcommand, "--kit", kit().string()});
    return run_zelvo(args, options);
  }

  // Runs a command that must succeed and returns its printed result.
  Json succeed(const std::string& subcommand, std::vector<std::string> args,
               const ProcessOptions& options = {}) {
    ProcessResult result = zelvo(subcommand, std::move(args), options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with("\n"));
    return parse_json(result.out);
  }

  PeerFixture peers_;
  TempDir work_;
};

TEST_F(CycleCli, BackupListRestoreVerifyRoundTrip) {
  fs::path docs = work_ / "Docs";
  fs::create_directories(docs / "Empty");
  fs::create_directories(docs / "Sub");
  const std::map<fs::path, std::string> files = {{"a.txt", "alpha"},
                                                 {"\xC3\xA9t\xC3\xA9.txt", "summer"},
                                                 {"Sub/big.bin", std::string(MiB + 1, 'b')}};
  // Times differ by 7 ns, ending in 796, 803 and 810, so a restore that mixed up files or dropped
  // the nanoseconds would be noticed. They are set after writing, which would itself change them.
  std::int64_t time = 1700000000123456789;
  for (const auto& [name, content] : files) {
    write_text(docs / name, content);
    set_mtime_ns(docs / name, time += 7);
  }

  ProcessResult backup = zelvo("backup", {docs.string()});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_NE(backup.out.find("1-Docs/\\u00e9t\\u00e9.txt"), std::string::npos) << "ASCII output";
  Json manifest = parse_json(backup.out);
  EXPECT_EQ(member_names(manifest),
            (std::vector<std::string>{"version", "id", "created", "retention_days",
                                      "copies_required", "files", "directories", "total_bytes"}));
  std::string id = manifest["id"];

  Json listed = succeed("list", {});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["total_bytes"], manifest["total_bytes"]);

  // A relative destination is taken from the current folder and reported absolute.
  ProcessOptions in_work;
  in_work.cwd = work_.path();
  Json restored = succeed("restore", {id, "out"}, in_work);
  // The command reports its current folder with links resolved, so the expected path is resolved
  // the same way.
  fs::path out = fs::canonical(work_.path()) / "out";
  EXPECT_EQ(restored.dump(),
            Json({{"files", 3}, {"bytes", MiB + 1 + 5 + 6}, {"destination", out.string()}}).dump());
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_text(out / "1-Docs" / name), content);
    // Compared with the source file rather than the number set above, so any rounding by the file
    // system affects both sides alike.
    EXPECT_EQ(mtime_ns_of(out / "1-Docs" / name), mtime_ns_of(docs / name));
  }
  EXPECT_TRUE(fs::is_empty(out / "1-Docs" / "Empty"));

  Json report = succeed("verify", {id});
  EXPECT_EQ(report["minimum_copies"], 3);
  EXPECT_EQ(report["objects_checked"], 4);  // the manifest, the two small files' shared chunk, big.bin's two
}

// Objects held by the peers: every chunk a backup sends adds three.
std::size_t objects_held(const PeerFixture& peers) {
  // Counts stored copies, not distinct chunks. Manifests lie under "snapshots" and do not count,
  // so a backup that sends no chunk leaves the number unchanged.
  std::size_t count = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) count += names_in(peers.store(i).root() / "objects").size();
  return count;
}

TEST_F(CycleCli, ASecondBackupSendsOnlyWhatChangedAndKeepsItsIndexInTheCacheFolder) {
  const fs::path docs = work_ / "Docs";
  fs::create_directories(docs);
  write_text(docs / "kept.bin", std::string(MiB + 3, 'k'));
  write_text(docs / "changed.txt", "before");
  ProcessOptions cache;
  cache.env["XDG_CACHE_HOME"] = (work_ / "cache").string();
  succeed("backup", {docs.string()}, cache);
  const std::size_t held = objects_held(peers_);

  const std::vector<fs::path> indexes = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(work_ / "cache" / "zelvo-backup" / "index")) {
      // SQLite may keep side files next to a database; their extensions, such as ".sqlite3-wal",
      // differ and are skipped.
      if (entry.path().extension() == ".sqlite3") found.push_back(entry.path());
    }
    return found;
  }();
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes[0].stem().string().size(), 64u) << "named by the vault's identity";
  EXPECT_EQ(fs::status(indexes[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // As long as "before", six bytes, so the file's size alone does not give the change away.
  write_text(docs / "changed.txt", "after!");
  succeed("backup", {docs.string()}, cache);
  EXPECT_EQ(objects_held(peers_), held + 3) << "the changed file's one chunk, three copies";
  succeed("backup", {"--reread", docs.string()}, cache);
  EXPECT_EQ(objects_held(peers_), held + 3) << "read again, but nothing read differently";

  // An empty cache folder means no index: kept.bin's two chunks and the small file's one are sent
  // again, three copies each, which makes nine, though the peers already hold that content.
  cache.env["XDG_CACHE_HOME"] = (work_ / "other-cache").string();
  succeed("backup", {docs.string()}, cache);
  EXPECT_EQ(objects_held(peers_), held + 3 + 9) << "a new index: all three chunks once more";
}

TEST_F(CycleCli, FailuresPrintThePrefixAndTheMessage) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  fs::path docs = work_ / "Docs";
  fs::create_directories(docs);
  write_text(docs / "a.txt", "alpha");
  std::string id = succeed("backup", {docs.string()})["id"];
  fs::create_directories(work_ / "existing");

  fs::path with_link = work_ / "WithLink";
  fs::create_directories(with_link);
  ::zelvo::testing::make_symlink(docs / "a.txt", with_link / "shortcut");
  fs::path bad_name = work_ / "BadName";
  fs::create_directories(bad_name);
  // A lone E9 byte followed by a dot is not valid UTF-8, so this name cannot be read as text.
  write_text(bad_name / "latin1-\xE9.txt", "x");

  struct Case {
    std::string subcommand;
    std::vector<std::string> args;
    std::string message;
  };
  // The existing destination is refused although it is empty, and the id of 64 capital A's has the
  // right length but not the lower-case digits required.
  const std::vector<Case> cases = {
      {"restore",
       {id, (work_ / "existing").string()},
       "Restore into a new folder to protect existing files"},
      {"backup", {bad_name.string()}, "Unsupported Windows filename"},
      {"backup",
       {(with_link / "shortcut").string()},
       "Select a real folder, not a link: " + (with_link / "shortcut").string()},
      {"backup",
       {(work_ / "missing").string()},
       "Folder does not exist: " + (work_ / "missing").string()},
      {"verify", {std::string(64, 'A')}, "Invalid snapshot identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProcessResult result = zelvo(c.subcommand, c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Zelvo Backup: " + c.message + "\n");
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(succeed("list", {}).size(), 1u) << "no refused backup stored a snapshot";
}

class CycleCliFourPeers : public CycleCli {
 protected:
  CycleCliFourPeers() : CycleCli(4) {}
};

TEST_F(CycleCliFourPeers, VerifyWritesOnlyWhenAskedToRepair) {
  fs::path docs = work_ / "Docs";
  fs::create_directories(docs);
  write_text(docs / "a.bin", std::string(MiB + 2, 'a'));
  std::string id = succeed("backup", {docs.string()})["id"];
  // Three of the four peers hold the manifest. Taking one of those offline, not the spare, is what
  // brings the minimum down to two copies.
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    if (fs::exists(peers_.store(i).path("snapshots", id))) {
      peers_.take_offline(i);
      break;
    }
  }
  auto before = store_contents(peers_);

  ProcessResult verified = zelvo("verify", {id});
  EXPECT_EQ(verified.exit_code, 4) << "recoverable, not fully replicated: " << verified.err;
  Json degraded = parse_json(verified.out);
  EXPECT_EQ(degraded["minimum_copies"], 2);
  EXPECT_EQ(degraded["recoverable_now"], true);
  EXPECT_EQ(degraded["fully_replicated_now"], false);
  // A plain verify reports the missing copies but leaves every store as it was.
  EXPECT_EQ(store_contents(peers_), before);

  EXPECT_EQ(succeed("verify", {id, "--repair"})["minimum_copies"], 3);
  // The peer is still offline, so this second run shows that the repair put lasting copies on the
  // remaining three.
  EXPECT_EQ(succeed("verify", {id})["minimum_copies"], 3);
}

// Saved versions whose ids share chosen beginnings, stored the way a backup stores them.
class CycleCliPrefixes : public CycleCli {
 protected:
  CycleCliPrefixes() {
    // Loaded from the kit the binary will be given, so that the binary can open the manifests
    // sealed here.
    Vault owner = Vault::load(kit());
    for (const std::string& id : {twin_a_, twin_b_, single_}) {
      owner.replicate("snapshots", id,
                      sealed_manifest(owner, manifest_of(id, "2025-01-02T03:04:05+00:00"), id));
    }
    // A second vault on the same peers: its manifest lies beside the others but must not be found
    // through this kit.
    Vault stranger = vault_on(peers_);
    stranger.replicate("snapshots", foreign_,
                       sealed_manifest(stranger, manifest_of(foreign_, "2025-01-02T03:04:05+00:00"),
                                       foreign_));
  }

  // 8 + 1 + 54 + 1 digits make a full id of 64. The twins agree in the first eight and part at the
  // ninth, so "abcdef01" fits both and nine digits settle it.
  const std::string twin_a_ = "abcdef01" + std::string("0") + random_hex(27) + "0";
  const std::string twin_b_ = "abcdef01" + std::string("1") + random_hex(27) + "1";
  const std::string single_ = "12345678" + random_hex(28);
  const std::string foreign_ = "fedcba98" + random_hex(28);
};

TEST_F(CycleCliPrefixes, AUniquePrefixOfEightOrMoreNamesTheSavedVersion) {
  struct Case {
    std::string given;
    std::string resolved;
  };
  const std::vector<Case> cases{
      {single_.substr(0, 8), single_},
      {twin_a_.substr(0, 9), twin_a_},
      {twin_b_.substr(0, 40), twin_b_},
      {twin_b_, twin_b_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(succeed("verify", {c.given})["snapshot"], c.resolved);
  }
  fs::path destination = work_ / "restored";
  Json restored = succeed("restore", {single_.substr(0, 10), destination.string()});
  // The stored manifest lists no files, yet its folder must still be created.
  EXPECT_EQ(restored["files"], 0);
  EXPECT_TRUE(fs::is_directory(destination / "1-Documents"));
}

TEST_F(CycleCliPrefixes, APrefixMatchingNoneOrSeveralOrTooShortIsRefused) {
  struct Case {
    std::string given;
    std::string message;
  };
  // In turn: fits both twins, fits nothing, fits only the other vault's version, has seven digits,
  // has capitals, has a character that is no digit, and has 65 digits.
  const std::vector<Case> cases{
      {"abcdef01", "Several saved versions start with abcdef01"},
      {"00000000", "No saved version with this id: 00000000"},
      {"fedcba98", "No saved version with this id: fedcba98"},  // another vault's
      {"abcdef0", "Invalid snapshot identifier"},
      {"ABCDEF01", "Invalid snapshot identifier"},
      {"abcdef01-", "Invalid snapshot identifier"},
      {single_ + "0", "Invalid snapshot identifier"},
  };
  for (const Case& c : cases) {
    for (const std::string subcommand : {"verify", "restore"}) {
      SCOPED_TRACE(subcommand + " " + c.given);
      std::vector<std::string> args{c.given};
      // Without a destination, restore would stop at a usage error before looking at the id.
      if (subcommand == "restore") args.push_back((work_ / "never").string());
      ProcessResult result = zelvo(subcommand, args);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.err, "Zelvo Backup: " + c.message + "\n");
      EXPECT_EQ(result.out, "");
    }
  }
  EXPECT_FALSE(fs::exists(work_ / "never"));
}

}  // namespace
}  // namespace zelvo::testing
