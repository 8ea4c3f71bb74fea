#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "agent/control.h"
#include "common/errors.h"
#include "common/json.h"
#include "peer/peer_client.h"
#include "pilot/network.h"
#include "pilot/pilot_support.h"
#include "support/examine.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

using Clock = std::chrono::system_clock;
constexpr auto DAY = std::chrono::hours(24);

// Four computers of one private network, each on its own loopback address: the owner backs
// up to the other three, which is the least a backup needs.
const std::vector<std::string> ADDRESSES{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
constexpr std::size_t OWNER = 0;

// One agent's control server, served on a thread for the life of the object.
class ControlPanel {
 public:
  explicit ControlPanel(Agent& agent) : agent_(agent), server_(make_control(agent)) {
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~ControlPanel() {
    server_->close();
    serving_.join();
  }

  RawReply post(const std::string& route, const Json& body = Json::object()) {
    const std::string text = write_json(body, JsonForm::wire);
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    return exchange(server_->port(), "POST " + route + " HTTP/1.1\r\nHost: " + host +
                                         "\r\nConnection: close\r\nAuthorization: Bearer " + agent_.control_token() +
                                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(text.size()) + "\r\n\r\n" + text);
  }

 private:
  Agent& agent_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

class FourPilotAgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = port_free_on(ADDRESSES);
    fs::create_directories(source());
    write_text(source() / "a.txt", "alpha");
    write_random_file(source() / "sub" / "b.bin", 2 * MiB + 17);
    for (std::size_t i = 0; i < ADDRESSES.size(); ++i) {
      agents_.push_back(std::make_unique<InspectableAgent>(profile(i)));
      configure_tls(*agents_[i], ADDRESSES[i], port_);
      agents_[i]->settings(Json{{"allocation_percent", 2}});
      descriptors_.push_back(agents_[i]->descriptor());
    }
    for (std::size_t i = 0; i < ADDRESSES.size(); ++i) agents_[i]->configure_peers(others_of(i));
    owner().settings(Json{{"folders", Json::array({source().string()})}});
    owner().confirm_recovery();
    for (auto& agent : agents_) agent->start();
    panel_ = std::make_unique<ControlPanel>(owner());
  }

  void TearDown() override {
    panel_.reset();
    for (auto& agent : agents_) agent->close();
  }

  fs::path profile(std::size_t i) const { return folder_ / ("computer-" + std::to_string(i)); }
  fs::path source() const { return folder_ / "source"; }
  InspectableAgent& owner() { return *agents_[OWNER]; }

  Json others_of(std::size_t i) const {
    Json others = Json::array();
    for (std::size_t j = 0; j < descriptors_.size(); ++j)
      if (j != i) others.push_back(descriptors_[j]);
    return others;
  }

  // A job started through the owner's control panel, to its outcome.
  Json run_through_panel(const std::string& route, const Json& body = Json::object()) {
    RawReply reply = panel_->post(route, body);
    EXPECT_EQ(reply.status(), 200) << reply.body;
    EXPECT_EQ(reply.body, "{\"accepted\": true}");
    return wait_for_job(owner());
  }

  // A peer agent started again from its profile, what it printed on standard error kept.
  std::string restart(std::size_t i) {
    agents_[i]->close();
    agents_[i] = std::make_unique<InspectableAgent>(profile(i));
    ::testing::internal::CaptureStderr();
    agents_[i]->start();
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir folder_;
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<InspectableAgent>> agents_;
  std::vector<Json> descriptors_;
  std::unique_ptr<ControlPanel> panel_;
};

TEST_F(FourPilotAgentsTest, TheOwnersBackupIsStoredOnTheOthersOverTlsAndRestores) {
  const Json job = run_through_panel("/api/backup");
  ASSERT_EQ(job["status"], "completed") << job.dump();
  const std::string snapshot = job["result"]["snapshot"];
  for (std::size_t i = 1; i < agents_.size(); ++i) {
    SCOPED_TRACE(ADDRESSES[i]);
    EXPECT_TRUE(fs::exists(agents_[i]->store()->path("snapshots", snapshot)));
    EXPECT_GT(agents_[i]->store()->used(), static_cast<std::int64_t>(2 * MiB));
  }
  EXPECT_EQ(owner().store()->used(), 0);

  const fs::path destination = folder_ / "restored";
  const Json restored = run_through_panel(
      "/api/restore", Json{{"snapshot", snapshot}, {"destination", destination.string()}});
  ASSERT_EQ(restored["status"], "completed") << restored.dump();
  EXPECT_EQ(restored["result"]["files"], 2);
  // Each backed-up folder comes back under its numbered label.
  EXPECT_TRUE(describe_tree(destination / "1-source") == describe_tree(source()));
  EXPECT_EQ(read_text(destination / "1-source" / "a.txt"), "alpha");
}

TEST_F(FourPilotAgentsTest, ACertificateNearItsEndIsRenewedAndImportedAgain) {
  const std::size_t peer = 1;
  const std::string original = descriptors_[peer]["ca_pem"];
  agents_[peer]->close();
  {
    InspectableAgent expiring(profile(peer));
    write_text(profile(peer) / "peer.crt",
               pilot_certificate(expiring.tls_private_key(), expiring.store()->id(), ADDRESSES[peer],
                                 Clock::now() - 26 * DAY));
  }
  const std::string warning = restart(peer);
  EXPECT_EQ(warning.rfind("Zelvo Backup: the pilot certificate expires on ", 0), 0u) << warning;

  agents_[peer]->close();
  const fs::path renewed_export = folder_ / "renewed.json";
  ProcessResult renewal = run_zelvo({"pilot-init", "--data", profile(peer).string(), "--ip", ADDRESSES[peer],
                                     "--peer-port", std::to_string(port_), "--export", renewed_export.string()});
  ASSERT_EQ(renewal.exit_code, 0) << renewal.err;
  const Json renewed = parse_json(read_text(renewed_export));
  EXPECT_NE(renewed["ca_pem"], original);
  EXPECT_GT(certificate_expiry(renewed["ca_pem"]) - Clock::now(), 29 * DAY);
  EXPECT_EQ(restart(peer), "");

  descriptors_[peer] = renewed;
  owner().configure_peers(others_of(OWNER));
  owner().confirm_recovery();
  const Json job = run_through_panel("/api/backup");
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_TRUE(fs::exists(agents_[peer]->store()->path("snapshots", job["result"]["snapshot"].get<std::string>())));
}

TEST_F(FourPilotAgentsTest, APeerPresentingAnotherCertificateIsRefused) {
  const std::size_t peer = 3;
  agents_[peer]->close();
  // Another computer provisioned for the same address and port, with an identity of its own.
  Agent impostor(folder_ / "impostor");
  configure_tls(impostor, ADDRESSES[peer], port_);
  impostor.settings(Json{{"allocation_percent", 2}});
  impostor.start();

  const ClientPtr client = Client::from_descriptor(descriptors_[peer]);
  EXPECT_THROW(client->status(), PeerError);
  const Json job = run_through_panel("/api/backup");
  EXPECT_EQ(job["status"], "failed") << job.dump();
  EXPECT_EQ(impostor.store()->used(), 0);
  impostor.close();
}

TEST_F(FourPilotAgentsTest, PlainHttpToATlsPortIsNotAnswered) {
  for (std::size_t i = 1; i < ADDRESSES.size(); ++i) {
    SCOPED_TRACE(ADDRESSES[i]);
    const std::string token = descriptors_[i]["token"];
    std::optional<std::string> reply = plain_exchange(
        ADDRESSES[i], port_, "GET /v1/status HTTP/1.0\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->find("HTTP/"), std::string::npos) << *reply;
    EXPECT_EQ(reply->find(agents_[i]->store()->id()), std::string::npos);
  }
}

}  // namespace
}  // namespace zelvo::testing
