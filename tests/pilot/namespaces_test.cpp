#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "common/json.h"
#include "pilot/network.h"
#include "pilot/pilot_support.h"
#include "support/examine.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

// Two network namespaces of the test's own, joined by a veth pair on a private subnet: the
// owner alone in one, its three peers on three addresses in the other. Both namespaces, and
// with them the pair, are removed at the end.
class VethPair {
 public:
  VethPair() {
    const std::string id = std::to_string(getpid());
    owner_ = "zelvo-owner-" + id;
    peers_ = "zelvo-peers-" + id;
    const std::string owner_link = "zvo" + id;
    const std::string peer_link = "zvp" + id;
    ready_ = ip({"netns", "add", owner_}) && ip({"netns", "add", peers_}) &&
             ip({"link", "add", owner_link, "netns", owner_, "type", "veth", "peer", "name", peer_link,
                 "netns", peers_}) &&
             in(owner_, {"addr", "add", OWNER_ADDRESS + "/24", "dev", owner_link}) &&
             in(owner_, {"link", "set", owner_link, "up"});
    for (const std::string& address : PEER_ADDRESSES) {
      ready_ = ready_ && in(peers_, {"addr", "add", address + "/24", "dev", peer_link});
    }
    ready_ = ready_ && in(peers_, {"link", "set", peer_link, "up"});
  }
  ~VethPair() {
    ip({"netns", "del", owner_});
    ip({"netns", "del", peers_});
  }

  bool ready() const { return ready_; }
  const std::string& owner() const { return owner_; }
  const std::string& peers() const { return peers_; }

  inline static const std::string OWNER_ADDRESS = "10.231.7.1";
  inline static const std::vector<std::string> PEER_ADDRESSES{"10.231.7.2", "10.231.7.3", "10.231.7.4"};

 private:
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(10000);
    return run_process(args, options).exit_code == 0;
  }
  static bool in(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", name});
    return ip(args);
  }

  std::string owner_;
  std::string peers_;
  bool ready_ = false;
};

// Runs work on a thread that has entered the namespace; the threads it starts (listeners,
// job workers) stay in that namespace after it returns.
void inside(const std::string& name, const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + name);
      close(fd);
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

TEST(PilotNamespaces, AnOwnerBacksUpToPeersAcrossAVethPair) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  VethPair network;
  if (!network.ready()) GTEST_SKIP() << "network namespaces cannot be made here";
  TempDir folder;
  const fs::path source = folder / "source";
  fs::create_directories(source);
  write_text(source / "a.txt", "alpha");
  write_random_file(source / "sub" / "b.bin", MiB + 5);

  const std::uint16_t port = 9443;
  std::vector<std::unique_ptr<Agent>> peers;
  Json descriptors = Json::array();
  inside(network.peers(), [&] {
    for (std::size_t i = 0; i < VethPair::PEER_ADDRESSES.size(); ++i) {
      peers.push_back(std::make_unique<Agent>(folder / ("peer-" + std::to_string(i))));
      configure_tls(*peers.back(), VethPair::PEER_ADDRESSES[i], port);
      peers.back()->settings(Json{{"allocation_percent", 2}});
      descriptors.push_back(peers.back()->descriptor());
      peers.back()->start();
    }
  });

  Agent owner(folder / "owner");
  Json job;
  inside(network.owner(), [&] {
    configure_tls(owner, VethPair::OWNER_ADDRESS, port);
    owner.configure_peers(descriptors);
    owner.settings(Json{{"folders", Json::array({source.string()})}, {"allocation_percent", 2}});
    owner.confirm_recovery();
    owner.start();
    owner.submit("backup");
    job = wait_for_job(owner);
  });
  ASSERT_EQ(job["status"], "completed") << job.dump();
  const std::string snapshot = job["result"]["snapshot"];
  for (const auto& peer : peers) EXPECT_TRUE(fs::exists(peer->store()->path("snapshots", snapshot)));

  const fs::path destination = folder / "restored";
  inside(network.owner(), [&] {
    owner.submit("restore", Json{{"snapshot", snapshot}, {"destination", destination.string()}});
    job = wait_for_job(owner);
  });
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_TRUE(describe_tree(destination / "1-source") == describe_tree(source));

  // The pinned client of the test's own reaches each peer over the pair too.
  inside(network.owner(), [&] {
    for (std::size_t i = 0; i < VethPair::PEER_ADDRESSES.size(); ++i) {
      const std::string& address = VethPair::PEER_ADDRESSES[i];
      const PinnedTlsOutcome outcome = pinned_tls_exchange(address, port, descriptors[i]["ca_pem"]);
      EXPECT_TRUE(outcome.handshake) << address;
      EXPECT_EQ(outcome.verify_result, 0) << address;
    }
  });
  owner.close();
  for (auto& peer : peers) peer->close();
}

// An address counts when an interface has it, not when it merely lies in the network of one.
TEST(PilotNamespaces, InitTakesOnlyAnAddressThatAnInterfaceOfTheComputerHas) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  VethPair network;
  if (!network.ready()) GTEST_SKIP() << "network namespaces cannot be made here";
  TempDir folder;
  auto init_in = [&](const std::string& space, const std::string& address, const std::string& name) {
    std::vector<std::string> args{"/usr/sbin/ip", "netns", "exec", space, ZELVO_BINARY, "pilot-init",
                                  "--data", (folder / name).string(), "--ip", address,
                                  "--export", (folder / (name + ".json")).string()};
    return run_process(args);
  };
  const std::string refusal = "Zelvo Backup: This computer has no interface with address ";
  const ProcessResult neighbour = init_in(network.owner(), VethPair::PEER_ADDRESSES[0], "neighbour");
  EXPECT_EQ(neighbour.exit_code, 1);
  EXPECT_EQ(neighbour.err, refusal + VethPair::PEER_ADDRESSES[0] + "\n");
  EXPECT_FALSE(fs::exists(folder / "neighbour.json"));

  const ProcessResult own = init_in(network.owner(), VethPair::OWNER_ADDRESS, "own");
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(own.out.rfind("TLS pilot listener: " + VethPair::OWNER_ADDRESS + " port 9443\n", 0), 0u) << own.out;
  EXPECT_TRUE(fs::exists(folder / "own.json"));
}

}  // namespace
}  // namespace zelvo::testing
