#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "cli/child_process.h"
#include "common/crypto.h"
#include "common/json.h"
#include "peer/peer_client.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

std::vector<ClientPtr> clients_of(const Json& descriptors) {
  std::vector<ClientPtr> clients;
  for (const Json& descriptor : descriptors) clients.push_back(Client::from_descriptor(descriptor));
  return clients;
}

Json manifest_for(const std::string& id, const std::string& created) {
  return Json{{"version", 1},
              {"id", id},
              {"created", created},
              {"retention_days", 30},
              {"copies_required", 3},
              {"files", Json::array()},
              {"directories", Json::array({"1-Documents"})},
              {"total_bytes", 0}};
}

// A peer group and an owner's kit for it.
class ListCommandTest : public ::testing::Test {
 protected:
  PeerFixture peers{4};
  TempDir folder;
  Vault owner = Vault::create(clients_of(peers.descriptors()), 0);
  std::string kit = (folder / "kit.json").string();

  void SetUp() override { owner.export_kit(kit); }

  // Stores a manifest the way backup does; returns it as list prints it (members sorted).
  static Json store_snapshot(Vault& vault, const std::string& id, const std::string& created) {
    Bytes plaintext = encode(manifest_for(id, created));
    vault.replicate("snapshots", id, vault.encrypt(plaintext, manifest_context(id)));
    return parse_json(plaintext);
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

  Vault stranger = Vault::create(clients_of(peers.descriptors()), 0);
  store_snapshot(stranger, random_hex(32), "2025-01-02T12:00:00+00:00");

  // A snapshot whose only copy sits on the peer that goes offline.
  std::string stranded_id = random_hex(32);
  Client::from_descriptor(peers.descriptor(3))
      ->put("snapshots", stranded_id,
            owner.encrypt(encode(manifest_for(stranded_id, "2025-01-02T18:00:00+00:00")),
                          manifest_context(stranded_id)));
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
  SilentPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() {
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }
  Json descriptor() const {
    return Json{{"url", "http://127.0.0.1:" + std::to_string(port_)},
                {"token", random_hex(32)},
                {"peer_id", random_hex(32)}};
  }
  // Waits for the first connection; false if none came within the (generous) limit.
  bool await_connection() {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) return false;
    connection_ = accept(listener_, nullptr, nullptr);
    return connection_ >= 0;
  }
  void hang_up() {
    close(connection_);
    connection_ = -1;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ListCommand, CtrlCEndsQuietlyWithStatus0) {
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
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(reported, "");
}

}  // namespace
}  // namespace zelvo::testing
