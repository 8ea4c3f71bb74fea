/*
 * Runs the real binary's pilot-init and pilot-peers commands on throwaway profiles and checks the
 * exit status, the printed text and the files left on disk. One profile folder stands for one
 * computer: init gives it a certificate and exports a descriptor, and the descriptors of other
 * profiles are then imported into the one named "profile". Successful imports are checked by
 * opening an agent on the same folder, which shows what was stored and not only what was printed.
 * Most refusals are checked by comparing the profile's files before and after the command. The
 * accepted addresses are all loopback ones, so no real network interface is needed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_fixture.h"
#include "agent/persistence.h"
#include "agent/records.h"
#include "common/json.h"
#include "common/platform.h"
#include "pilot/network.h"
#include "support/examine.h"
#include "support/test_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

const std::string PREFIX = "Zelvo Backup: ";
// Starts with the semicolon because it is appended straight to the count, as in "Configured 3
// peers; download and confirm ...".
const std::string RECONFIRM = "; download and confirm the recovery kit again before the next backup\n";

// The date is taken in UTC, since a local date could differ by a day near midnight. The ten
// characters and the terminator fit the buffer.
std::string utc_date(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const std::tm parts = utc_calendar(seconds);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// What pilot-init says it did, the expiry read from the certificate it left in the profile.
std::string init_report(const std::string& address, const std::string& port, const fs::path& profile,
                        const fs::path& exported) {
  // Needs an init that has already left peer.crt in the profile. After a rerun, it also ties the
  // reported expiry to the certificate that is on disk.
  const std::string expiry = utc_date(certificate_expiry(read_text(profile / "peer.crt")));
  return "TLS pilot listener: " + address + " port " + port + "\nCertificate expires: " + expiry +
         "\nDescriptor written to " + exported.string() + "\n";
}

class PilotCommandTest : public ::testing::Test {
 protected:
  fs::path profile(const std::string& name = "profile") const { return folder_ / name; }

  // Returns the result unchecked, so that refusals can be tested too. The port is text because
  // some cases pass numbers that no port, or no 64-bit integer, could hold.
  ProcessResult init(const std::string& address, const std::string& port, const fs::path& export_path,
                     const std::string& name = "profile") {
    return run_zelvo({"pilot-init", "--data", profile(name).string(), "--ip", address, "--peer-port",
                      port, "--export", export_path.string()});
  }

  // Accepts a list, a single descriptor or any other JSON value, and writes it indented. The input
  // therefore differs in layout from the compact export, and later comparisons encode both sides
  // first.
  ProcessResult peers(const Json& descriptors, const std::string& name = "profile") {
    const fs::path file = folder_ / ("peers-" + name + ".json");
    write_text(file, write_json(descriptors, JsonForm::indented));
    return run_zelvo({"pilot-peers", "--data", profile(name).string(), "--file", file.string()});
  }

  // A provisioned profile of that name and its exported descriptor.
  Json provisioned(const std::string& name, const std::string& address) {
    const fs::path exported = folder_ / (name + ".json");
    ProcessResult result = init(address, "9443", exported, name);
    // An ASSERT would not compile here, because it returns from the function without a value.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return parse_json(read_text(exported));
  }

  TempDir folder_;
};

TEST_F(PilotCommandTest, InitWritesTheIdentityAndAPrivateCanonicalExport) {
  const fs::path exported = folder_ / "descriptor.json";
  ProcessResult result = init("127.0.0.2", "9443", exported);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, init_report("127.0.0.2", "9443", profile(), exported));
  EXPECT_EQ(result.err, "");
  const auto expiry = certificate_expiry(read_text(profile() / "peer.crt"));
  // A lower bound of 29 days, or 696 hours, so the time that passes between issuing the
  // certificate and this check does not matter.
  EXPECT_GT(expiry - std::chrono::system_clock::now(), std::chrono::hours(24 * 29));

  const std::string certificate = read_text(profile() / "peer.crt");
  // With position 0, rfind can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(certificate.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
#ifndef _WIN32  // Windows keeps no permission bits
  EXPECT_EQ(mode_of(profile()), 0700u);
  EXPECT_EQ(mode_of(profile() / SECRETS_FILE), 0600u);
  EXPECT_EQ(mode_of(exported), 0600u);
#endif

  const std::string text = read_text(exported);
  const Json descriptor = parse_json(text);
  EXPECT_EQ(text, encode(descriptor));  // canonical: compact, members sorted
  EXPECT_EQ(descriptor["url"], "https://127.0.0.2:9443");
  EXPECT_EQ(descriptor["ca_pem"], certificate);
  const Json network = parse_json(read_text(profile() / CONFIG_FILE))["network"];
  // Comparing the written text also pins the port as a number, not a string, and rules out further
  // members.
  EXPECT_EQ(write_json(network, JsonForm::compact), "{\"address\":\"127.0.0.2\",\"port\":9443}");
  // PEM headers of private keys contain these words whatever the key type, so one search covers
  // them. Only files directly in the profile are read; the iterator does not descend into folders.
  for (const auto& entry : fs::directory_iterator(profile())) {
    if (entry.path().filename() == SECRETS_FILE) continue;
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_text(entry.path()).find("PRIVATE KEY"), std::string::npos) << entry.path();
  }
}

TEST_F(PilotCommandTest, AnExistingExportIsRefusedAndARerunWritesOnlyTheExport) {
  const fs::path taken = folder_ / "taken.json";
  write_text(taken, "mine");
  ProcessResult refused = init("127.0.0.3", "9443", taken);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.rfind(PREFIX, 0), 0u) << refused.err;
  EXPECT_EQ(read_text(taken), "mine");
  // The refusal concerns the export alone: the identity was already made and stays, so the next
  // run finds an existing one.
  ASSERT_TRUE(fs::exists(profile() / "peer.crt"));
  const auto provisioned = profile_files(profile());

  const fs::path exported = folder_ / "second.json";
  ProcessResult rerun = init("127.0.0.3", "9443", exported);
  ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_EQ(rerun.out, init_report("127.0.0.3", "9443", profile(), exported));
  EXPECT_EQ(profile_files(profile()), provisioned);
  EXPECT_EQ(parse_json(read_text(exported))["ca_pem"], read_text(profile() / "peer.crt"));

  // The export from the previous run now occupies the destination, so even the command's own
  // earlier output is not overwritten.
  ProcessResult again = init("127.0.0.3", "9443", exported);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(profile_files(profile()), provisioned);
}

TEST_F(PilotCommandTest, EachRefusalOfInitReportsItsMessage) {
  provisioned("provisioned", "127.0.0.4");
  struct Case {
    std::string label;
    std::string profile;
    std::string address;
    std::string port;
    std::string message;
  };
  const std::vector<Case> cases{
      {"bad address", "fresh", "10.4.0.300", "9443", "'10.4.0.300' does not appear to be an IPv4 address"},
      {"unreachable address", "fresh", "255.255.255.255", "9443",
       "'255.255.255.255' is not an address that peers can reach"},
      {"address of no interface", "fresh", "192.0.2.1", "9443",
       "This computer has no interface with address 192.0.2.1"},
      {"no interface, before the port", "fresh", "198.51.100.7", "1023",
       "This computer has no interface with address 198.51.100.7"},
      {"no interface, before the identity", "provisioned", "192.0.2.1", "9443",
       "This computer has no interface with address 192.0.2.1"},
      {"privileged port", "fresh", "127.0.0.5", "1023", "Choose a nonprivileged TCP port"},
      {"port past the range", "fresh", "127.0.0.5", "65536", "Choose a nonprivileged TCP port"},
      {"port past any integer", "fresh", "127.0.0.5", "99999999999999999999999",
       "Choose a nonprivileged TCP port"},
      {"another address", "provisioned", "127.0.0.5", "9443",
       "An existing TLS identity requires deliberate reprovisioning"},
      {"another port", "provisioned", "127.0.0.4", "9444",
       "An existing TLS identity requires deliberate reprovisioning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty map stands for a profile that does not exist yet, and the comparison below is then
    // skipped.
    const auto before = fs::exists(profile(c.profile)) ? profile_files(profile(c.profile))
                                                       : std::map<std::string, std::string>{};
    const fs::path exported = folder_ / ("export-" + c.label);
    ProcessResult result = init(c.address, c.port, exported, c.profile);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, PREFIX + c.message + "\n");
    EXPECT_FALSE(fs::exists(exported));
    // Fails only for "fresh", which must never gain a certificate; "provisioned" had one from the
    // start.
    EXPECT_FALSE(fs::exists(profile(c.profile) / "peer.crt") && c.profile == "fresh");
    if (!before.empty()) {
      EXPECT_EQ(profile_files(profile(c.profile)), before);
    }
  }
}

TEST_F(PilotCommandTest, InitIsRefusedWhileAnAgentHoldsTheProfile) {
  // Must stay a named variable: the agent has to hold the profile for as long as the child process
  // runs.
  Agent running(profile());
  const fs::path exported = folder_ / "descriptor.json";
  ProcessResult result = init("127.0.0.6", "9443", exported);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, PREFIX + "This Zelvo Backup profile is already running\n");
  EXPECT_FALSE(fs::exists(exported));
  EXPECT_FALSE(fs::exists(profile() / "peer.crt"));
}

TEST_F(PilotCommandTest, PeersImportsTheOtherComputersDescriptors) {
  const Json own = provisioned("profile", "127.0.1.1");
  const Json others = Json::array({provisioned("b", "127.0.1.2"), provisioned("c", "127.0.1.3"),
                                   provisioned("d", "127.0.1.4")});
  ProcessResult result = peers(others);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Configured 3 peers" + RECONFIRM);
  Agent agent(profile());
  EXPECT_EQ(agent.summary()["peer_count"], 3);
  // The recovery kit contains the peer list, so after an import it must count as not exported, in
  // line with the printed reminder.
  EXPECT_EQ(agent.summary()["config"]["recovery_exported"], false);
  // The exports are canonical, so compare in that form.
  EXPECT_EQ(encode(agent.recovery_kit()["peers"]), encode(others));
  // Importing peers must leave this computer's own descriptor as it was.
  EXPECT_EQ(encode(agent.descriptor()), encode(own));
}

TEST_F(PilotCommandTest, PeersTakesTheSingleDescriptorThatInitExports) {
  provisioned("profile", "127.0.1.5");
  const Json other = provisioned("b", "127.0.1.6");
  ProcessResult result = peers(other);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Configured 1 peer" + RECONFIRM);
  // The temporary agent is gone at the end of this statement, before the secrets file is read.
  EXPECT_EQ(Agent(profile()).summary()["peer_count"], 1);
  const Json secrets = parse_json(unprotect(read_file(profile() / SECRETS_FILE)));
  // The single object must be stored as a list of one.
  EXPECT_EQ(encode(secrets["peers"]), encode(Json::array({other})));
}

TEST_F(PilotCommandTest, PeersRefusesDescriptorsItCannotTrust) {
  const Json own = provisioned("profile", "127.0.2.1");
  const Json b = provisioned("b", "127.0.2.2");
  const Json c = provisioned("c", "127.0.2.3");
  // Each altered descriptor is a copy of b with one thing changed, so a refusal has only that
  // cause.
  Json plain_http = b;
  plain_http["url"] = "http://127.0.2.2:9443";
  Json no_token = b;
  no_token.erase("token");
  Json wrong_anchor = b;
  wrong_anchor["ca_pem"] = "not a certificate";
  struct Case {
    std::string label;
    Json descriptors;
    std::string message;
  };
  const std::vector<Case> cases{
      {"neither a list nor a descriptor", Json("b"), "Peer descriptors must be a list"},
      {"plain HTTP across the network", Json::array({plain_http, c}),
       "Peers require http://127.0.0.1:PORT or HTTPS with an explicit trusted certificate"},
      {"no token", Json::array({no_token, c}), "Invalid peer descriptor"},
      {"the computer itself", Json::array({b, own, c}), "A device cannot store its own backup replica"},
      {"a repeated peer", Json::array({b, c, b}), "Each peer must be a distinct device"},
  };
  // One snapshot serves all the refusals below, since none of them may change the profile.
  const auto before = profile_files(profile());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ProcessResult result = peers(k.descriptors);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, PREFIX + k.message + "\n");
    EXPECT_EQ(profile_files(profile()), before);
  }
  ProcessResult unreadable_anchor = peers(Json::array({wrong_anchor, c}));
  EXPECT_EQ(unreadable_anchor.exit_code, 1);
  EXPECT_EQ(unreadable_anchor.err.rfind(PREFIX, 0), 0u);
  // Written directly because peers() can only produce well-formed JSON.
  write_text(folder_ / "broken.json", "[{");
  ProcessResult broken = run_zelvo({"pilot-peers", "--data", profile().string(), "--file",
                                    (folder_ / "broken.json").string()});
  EXPECT_EQ(broken.exit_code, 1);
  // Covers both the unreadable certificate and the broken file.
  EXPECT_EQ(profile_files(profile()), before);
}

}  // namespace
}  // namespace zelvo::testing
