/*
 * Drives backup, list, restore and verify through the command-line binary and checks exit codes,
 * printed JSON and the files and stores they leave. The fixture starts peers and exports a kit
 * before a test body runs, so the separate processes share state through the kit file and the
 * peers' stores. A test first makes a backup, takes the snapshot id from its output and hands that
 * id to later commands.
 */
#include <gtest/gtest.h>

#include <map>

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
  // The vault is a temporary; the exported kit is what later commands use to reach the peers. The
  // default argument gives TEST_F the default constructor it needs.
  explicit CycleCli(std::size_t peer_count = 3) : peers_(peer_count) {
    vault_on(peers_).export_kit(kit());
  }

  fs::path kit() const { return work_ / "kit.json"; }

  ProcessResult zelvo(const std::string& subcommand, std::vector<std::string> args,
                      const ProcessOptions& options = {}) {
    // Goes in front of the caller's arguments, so restore with id and out runs as: restore --kit
    // KIT id out.
    args.insert(args.begin(), {subcommand, "--kit", kit().string()});
    return run_zelvo(args, options);
  }

  // Runs a command that must succeed and returns its printed result.
  Json succeed(const std::string& subcommand, std::vector<std::string> args,
               const ProcessOptions& options = {}) {
    ProcessResult result = zelvo(subcommand, std::move(args), options);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure
    // the parse below still runs.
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
  std::int64_t time = 1700000000123456789;
  for (const auto& [name, content] : files) {
    write_text(docs / name, content);
    set_mtime_ns(docs / name, time += 7);
  }

  ProcessResult backup = zelvo("backup", {docs.string()});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  // Looks at the raw text, because parsing would turn the escapes back into the UTF-8 bytes that
  // the file name was written with.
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
  fs::path out = fs::canonical(work_.path()) / "out";
  EXPECT_EQ(restored.dump(),
            Json({{"files", 3}, {"bytes", MiB + 1 + 5 + 6}, {"destination", out.string()}}).dump());
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_text(out / "1-Docs" / name), content);
    EXPECT_EQ(mtime_ns_of(out / "1-Docs" / name), mtime_ns_of(docs / name));
  }
  // is_empty throws for a missing path, so this also proves that a folder without files was
  // recreated.
  EXPECT_TRUE(fs::is_empty(out / "1-Docs" / "Empty"));

  Json report = succeed("verify", {id});
  EXPECT_EQ(report["minimum_copies"], 3);
  // One chunk for each small file, two for big.bin at one byte over 1 MiB, and the manifest: 1 + 1
  // + 2 + 1.
  EXPECT_EQ(report["objects_checked"], 5);
}

TEST_F(CycleCli, FailuresPrintThePrefixAndTheMessage) {
  fs::path docs = work_ / "Docs";
  fs::create_directories(docs);
  write_text(docs / "a.txt", "alpha");
  std::string id = succeed("backup", {docs.string()})["id"];
  fs::create_directories(work_ / "existing");

  fs::path with_link = work_ / "WithLink";
  fs::create_directories(with_link);
  fs::create_symlink(docs / "a.txt", with_link / "shortcut");
  fs::path bad_name = work_ / "BadName";
  fs::create_directories(bad_name);
  write_text(bad_name / "latin1-\xE9.txt", "x");

  struct Case {
    std::string subcommand;
    std::vector<std::string> args;
    std::string message;
  };
  // The same link gives two different messages: one when it is found inside the source folder,
  // another when it is itself the source.
  const std::vector<Case> cases = {
      {"restore",
       {id, (work_ / "existing").string()},
       "Restore into a new folder to protect existing files"},
      {"backup",
       {with_link.string()},
       "Links and Windows junctions are not supported: " +
           (fs::canonical(with_link) / "shortcut").string()},
      {"backup", {bad_name.string()}, "Unsupported Windows filename"},
      {"backup", {(with_link / "shortcut").string()}, "Select a real folder, not a link"},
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

// With three copies per object, a fourth peer is a spare: one holder can go offline and a peer
// without a copy remains to receive a new one.
class CycleCliFourPeers : public CycleCli {
 protected:
  CycleCliFourPeers() : CycleCli(4) {}
};

TEST_F(CycleCliFourPeers, VerifyWritesOnlyWhenAskedToRepair) {
  fs::path docs = work_ / "Docs";
  fs::create_directories(docs);
  write_text(docs / "a.bin", std::string(MiB + 2, 'a'));
  std::string id = succeed("backup", {docs.string()})["id"];
  // Stops one peer that holds the manifest, which leaves two reachable copies of it. Stopping a
  // peer without it might not lower the minimum.
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    if (fs::exists(peers_.store(i).path("snapshots", id))) {
      peers_.take_offline(i);
      break;
    }
  }
  auto before = store_contents(peers_);

  Json degraded = succeed("verify", {id});
  EXPECT_EQ(degraded["minimum_copies"], 2);
  EXPECT_EQ(degraded["recoverable_now"], true);
  EXPECT_EQ(degraded["fully_replicated_now"], false);
  EXPECT_EQ(store_contents(peers_), before);

  EXPECT_EQ(succeed("verify", {id, "--repair"})["minimum_copies"], 3);
  // A separate run confirms that the repaired copies were really stored, not merely reported.
  EXPECT_EQ(succeed("verify", {id})["minimum_copies"], 3);
}

}  // namespace
}  // namespace zelvo::testing
