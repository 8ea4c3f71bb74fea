#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#ifndef _WIN32
#include "cli/child_process.h"
#endif
#include "common/crypto.h"
#include "common/json.h"
#include "peer/peer_client.h"
#include "support/peer_fixture.h"
#include "support/raw_http.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

// A peer group and an owner's kit for it.
class ListCommandTest : public ::testing::Test {
 protected:
  PeerFixture peers{4};
  TempDir folder;
  Vault owner = vault_on(peers, 0);
  std::string kit = (folder / "kit.json").string();

  void SetUp() override { owner.export_kit(kit); }

  // Stores a manifest the way backup does; returns it as list prints it (members sorted).
  static Json store_snapshot(Vault& vault, const std::string& id, const std::string& created) {
    Json manifest = manifest_of(id, created);
    vault.replicate("snapshots", id, sealed_manifest(vault, manifest, id));
    return parse_json(encode(manifest));
  }

  ProcessResult list() { return run_zelvo({"list", "--kit", kit}); }
};

TEST_F(ListCommandTest, AVaultWithoutSnapshotsListsAnEmptyArray) {
  ProcessResult result = list();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "[]\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(ListCommandTest, ListsOwnManifestsOldestFirstWithoutForeignOrUnreachableOnes) {
  // The later snapshot gets the smaller id, so only the creation times give the order.
  std::string first_id = random_hex(32), second_id = random_hex(32);
  if (first_id < second_id) std::swap(first_id, second_id);
  Json older = store_snapshot(owner, first_id, "2025-01-02T03:04:05.123456+00:00");
  Json newer = store_snapshot(owner, second_id, "2025-01-03T00:00:00+00:00");

  Vault stranger = vault_on(peers, 0);
  store_snapshot(stranger, random_hex(32), "2025-01-02T12:00:00+00:00");

  // A snapshot whose only copy sits on the peer that goes offline.
  std::string stranded_id = random_hex(32);
  Client::from_descriptor(peers.descriptor(3))
      ->put("snapshots", stranded_id,
            sealed_manifest(owner, manifest_of(stranded_id, "2025-01-02T18:00:00+00:00"),
                            stranded_id));
  peers.take_offline(3);

  ProcessResult result = list();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, write_json(Json::array({older, newer}), JsonForm::indented) + "\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(ListCommandTest, FailsWhenNoPeerAnswers) {
  for (std::size_t i = 0; i < peers.size(); ++i) peers.take_offline(i);
  ProcessResult result = list();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Zelvo Backup: No peers are available\n");
  EXPECT_EQ(result.out, "");
}

TEST(ListCommand, RefusesKitsItCannotUse) {
  TempDir folder;
  struct Case {
    std::string content;
    std::string err;
  };
  const std::vector<Case> cases{
      {R"({"format": "zelvo-backup-managed-recovery-v1", "key": "", "peers": [], "contribution_bytes": 0})",
       "Zelvo Backup: Unsupported recovery kit\n"},
      {R"([1, 2])", "Zelvo Backup: Unsupported recovery kit\n"},
      {R"({"format": "zelvo-backup-recovery-v1", "peers": [], "contribution_bytes": 0})",
       "Zelvo Backup: 'key'\n"},
  };
  for (const Case& c : cases) {
    fs::path kit = folder / "kit.json";
    write_text(kit, c.content);
    ProcessResult result = run_zelvo({"list", "--kit", kit.string()});
    EXPECT_EQ(result.exit_code, 1) << c.content;
    EXPECT_EQ(result.err, c.err) << c.content;
    EXPECT_EQ(result.out, "");
  }
}

// A loopback listener that accepts connections and never answers them.
class SilentPeer {
 public:
  ~SilentPeer() {
    if (connection_ >= 0) close_socket(connection_);
  }
  Json descriptor() const {
    return Json{{"url", listener_.url()}, {"token", random_hex(32)}, {"peer_id", random_hex(32)}};
  }
  // Waits for the first connection; false if none came within the (generous) limit.
  bool await_connection() {
    connection_ = listener_.accept_within(std::chrono::seconds(30));
    return connection_ >= 0;
  }
  void hang_up() {
    close_socket(connection_);
    connection_ = -1;
  }

 private:
  LoopbackListener listener_;
  int connection_ = -1;
};

// Shells take 130 (128 + SIGINT) as "the user stopped it".
TEST(ListCommand, CtrlCEndsQuietlyWithStatus130) {
#ifdef _WIN32
  GTEST_SKIP() << "the child is started and interrupted through POSIX calls (fork, kill)";
#else
  TempDir folder;
  SilentPeer peer;
  fs::path kit = folder / "kit.json";
  Vault::create(clients_of(Json::array({peer.descriptor()})), 0).export_kit(kit);

  Pipe out, err;
  ChildZelvo child({"list", "--kit", kit.string()}, out.write_end, err.write_end);
  out.close_write();
  err.close_write();
  // Once the peer sees the catalogue request, the command is running its operation.
  ASSERT_TRUE(peer.await_connection());
  child.interrupt();
  peer.hang_up();
  std::string printed = read_until_closed(out.read_end);
  std::string reported = read_until_closed(err.read_end);
  ProcessResult result = child.wait();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 130);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(reported, "");
#endif
}

}  // namespace
}  // namespace zelvo::testing
