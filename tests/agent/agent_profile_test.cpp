/*
 * Tests what an agent writes into its profile folder and how it treats that folder when it opens
 * it again. Most cases follow one path: an Agent is constructed so that the folder gets filled, it
 * is destroyed, a record on disk is altered, and a second Agent is constructed on the same folder.
 * The result is then read from the files, from the summary or from the text of the failure. An
 * open agent holds the profile's lock, so the first one has to be gone before the second is made.
 * The later cases cover peers, the recovery kit and the port that start() saves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "agent/agent.h"
#include "agent/agent_fixture.h"
#include "agent/persistence.h"
#include "agent/records.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "pilot/network.h"
#include "pilot/pilot_support.h"
#include "support/examine.h"
#include "support/vault_support.h"

namespace zelvo {
namespace {

using testing::ReadyAgent;
using testing::TempDir;
using testing::mode_of;
using testing::failure_of;
using testing::member_names;
using testing::profile_files;
using testing::read_text;
using testing::write_text;

// Compared byte for byte with a new config.json, so member order, the two-space indent and the
// missing final newline all count. A change to any default has to be repeated here.
constexpr char DEFAULT_CONFIG[] =
    "{\n"
    "  \"schema\": 1,\n"
    "  \"folders\": [],\n"
    "  \"allocation_bytes\": 0,\n"
    "  \"reserve_bytes\": 1073741824,\n"
    "  \"schedule_hours\": 24,\n"
    "  \"schedule_enabled\": false,\n"
    "  \"recovery_exported\": false,\n"
    "  \"peer_port\": 0,\n"
    "  \"control_port\": 0,\n"
    "  \"release_url\": null,\n"
    "  \"release_public_key\": null\n"
    "}";

// The file holds an envelope, not bare JSON, so unprotect has to run before the parser.
Json secrets_in(const fs::path& profile) {
  return parse_json(unprotect(read_text(profile / "secrets.bin")));
}

// Both conditions are needed: 64 times 'A' has the right length but fails on its first character,
// and 63 times 'a' has only good characters but the wrong length.
bool lowercase_hex(const Json& value, std::size_t length) {
  const std::string text = value.get<std::string>();
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(AgentProfile, ANewProfileGetsOwnerOnlyFilesInTheirExactForms) {
  TempDir dir;
  // Neither "nested" nor "profile" exists yet, so the constructor has to create the parent folder
  // too.
  const fs::path profile = dir / "nested" / "profile";
  Agent agent(profile);

  // The agent reports its root in resolved form. Comparing with the plain path would fail where
  // the temporary folder is itself reached through a link.
  EXPECT_EQ(agent.root(), fs::canonical(profile));
#ifndef _WIN32  // Windows keeps no permission bits
  EXPECT_EQ(mode_of(profile), 0700u);
  EXPECT_EQ(mode_of(profile / "secrets.bin"), 0600u);
  EXPECT_EQ(mode_of(profile / "config.json"), 0600u);
#endif
  // A new profile has no state file, yet the summary below still shows a complete idle state, so
  // those values are defaults and not read from disk.
  EXPECT_FALSE(fs::exists(profile / "state.json"));
  EXPECT_EQ(read_text(profile / "config.json"), DEFAULT_CONFIG);

  const std::string envelope = read_text(profile / "secrets.bin");
  // A fatal check, because the substr below cuts off the tag by its length and means nothing if
  // the tag is not there.
  ASSERT_TRUE(envelope.starts_with(PLAIN_SECRETS_TAG));
  const std::string line = envelope.substr(PLAIN_SECRETS_TAG.size());
  // The record is one line with no newline at its end either.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const Json secrets = parse_json(line);
  // Parsing and writing again must give the same text, which pins the compact wire form: an extra
  // space anywhere in the file would make the two differ.
  EXPECT_EQ(line, write_json(secrets, JsonForm::wire));
  EXPECT_EQ(member_names(secrets),
            (std::vector<std::string>{"key", "control_token", "storage_token", "peers"}));
  EXPECT_EQ(base64_decode(secrets["key"].get<std::string>()).size(), 32u);
  EXPECT_TRUE(lowercase_hex(secrets["control_token"], 64));
  EXPECT_TRUE(lowercase_hex(secrets["storage_token"], 64));
  // Each token passes the hex check alone even if one were a copy of the other, so their
  // difference needs its own check.
  EXPECT_NE(secrets["control_token"], secrets["storage_token"]);
  EXPECT_EQ(secrets["peers"], Json::array());

  const Json status = agent.summary();
  // The names are compared as an ordered list, so a member that moves fails the test just as a
  // missing one does.
  EXPECT_EQ(member_names(status),
            (std::vector<std::string>{"version", "device_id", "mode", "config", "peer_count",
                                      "peers", "stored_bytes", "allowance_bytes", "job",
                                      "snapshots", "next_backup_at", "update", "next_update_at"}));
  EXPECT_EQ(status["version"], "0.3.3");
  EXPECT_EQ(status["device_id"], agent.store()->id());
  EXPECT_EQ(status["mode"], "Local alpha");
  // The summary shows six of the eleven configuration members; schema, the two ports and the two
  // release members stay out of it.
  EXPECT_EQ(member_names(status["config"]),
            (std::vector<std::string>{"folders", "allocation_bytes", "reserve_bytes",
                                      "schedule_hours", "schedule_enabled", "recovery_exported"}));
  EXPECT_EQ(status["job"], (Json{{"status", "idle"}}));
  EXPECT_EQ(status["update"], (Json{{"status", "not_configured"}}));
  EXPECT_TRUE(status["next_backup_at"].is_null());
  EXPECT_EQ(status["next_update_at"], 0);
  EXPECT_EQ(status["peer_count"], 0);
  EXPECT_EQ(status["stored_bytes"], 0);
  EXPECT_EQ(status["allowance_bytes"], 0);
}

TEST(AgentProfile, AReopenedProfileKeepsItsKeyTokensAndDeviceAndBringsBackOwnerOnlyAccess) {
  TempDir dir;
  const fs::path profile = dir / "profile";
  std::string device;
  {
    // The inner scope ends the first agent before the files are captured and the folder is opened
    // again.
    Agent agent(profile);
    device = agent.store()->id();
  }
  const auto before = profile_files(profile);
  // Sets mode 0740, one bit more than the owner-only 0700 that reopening has to restore.
  fs::permissions(profile, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
  Agent again(profile);
  // Equal files mean that reopening wrote no new key, token or default over the saved ones.
  EXPECT_EQ(profile_files(profile), before);
  EXPECT_EQ(again.store()->id(), device);
#ifndef _WIN32  // Windows keeps no permission bits
  EXPECT_EQ(mode_of(profile), 0700u);
#endif
}

TEST(AgentProfile, AJobLeftRunningReopensAsInterrupted) {
  TempDir dir;
  const fs::path profile = dir / "profile";
  { Agent agent(profile); }
  const std::string started = "2025-01-02T03:04:05.123456+00:00";
  // Written by hand as a stop in the middle of a job would leave it: the status is still "running"
  // and there is no "finished" or "error" member.
  Json state{{"job", {{"operation", "backup"}, {"status", "running"}, {"started", started}}},
             {"snapshots", Json::array()},
             {"next_backup_at", nullptr},
             {"update", {{"status", "not_configured"}}},
             {"next_update_at", 0}};
  save_json(profile / "state.json", state);

  Agent agent(profile);
  const Json job = agent.summary()["job"];
  // Reopening keeps the three original members and adds "finished" and "error" after them.
  EXPECT_EQ(member_names(job),
            (std::vector<std::string>{"operation", "status", "started", "finished", "error"}));
  EXPECT_EQ(job["operation"], "backup");
  EXPECT_EQ(job["status"], "interrupted");
  EXPECT_EQ(job["started"], started);
  EXPECT_EQ(job["error"], "Agent stopped during this job; retry or verify before trusting it");
  // The interrupted status must also be on disk and not just in memory, or the file would still
  // claim a running job.
  EXPECT_EQ(parse_json(read_text(profile / "state.json"))["job"], job);
}

TEST(AgentProfile, MissingOrForeignSecretsAreRefusedWithoutANewKey) {
  TempDir dir;
  const fs::path profile = dir / "profile";
  { Agent agent(profile); }
  const std::string kept = read_text(profile / "secrets.bin");

  // Only the tag changes and the payload stays intact, so the refusal comes from the tag and not
  // from unreadable content.
  write_text(profile / "secrets.bin", "DPAPI1\n" + kept.substr(PLAIN_SECRETS_TAG.size()));
  // Captured after the edit, so the comparison below shows that the refusal leaves even the
  // foreign file as it was.
  const auto foreign = profile_files(profile);
  EXPECT_EQ(failure_of([&] { Agent agent(profile); }),
            "InvalidInput: Secrets belong to a different platform or Windows identity");
  EXPECT_EQ(profile_files(profile), foreign);

  // The other files stay, which sets this folder apart from a new one, where the constructor would
  // create secrets.
  fs::remove(profile / "secrets.bin");
  // The second attempt shows that the first left nothing behind that lets the profile open, such
  // as a freshly made key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(failure_of([&] { Agent agent(profile); }),
              "StateError: Local secrets are missing; do not replace the vault key");
    EXPECT_FALSE(fs::exists(profile / "secrets.bin"));
  }
}

// The failure text is matched as a prefix, so entries ending in ": " leave the JSON parser's own
// detail open.
struct DamagedRecord {
  const char* file;
  std::string content;
  std::string failure;
};

// Each damaged record is refused by name, and every file stays byte for byte as it was.
TEST(AgentProfile, DamagedRecordsAreRefusedAndLeaveTheProfileAlone) {
  // Starts from a valid new record and wraps it properly, so the token is the only thing wrong. It
  // takes Json and not text so that the number 7 can be tried too.
  auto secrets_with_token = [](const Json& token) {
    Json secrets = new_secrets_record();
    secrets["control_token"] = token;
    return protect(write_json(secrets, JsonForm::wire));
  };
  const std::string bad_token =
      "InvalidInput: secrets.bin: member control_token must be 64 lower-case hexadecimal digits";
  const std::string good_state = write_json(
      Json{{"job", {{"status", "idle"}}}, {"snapshots", Json::array()}, {"next_backup_at", nullptr},
           {"update", {{"status", "not_configured"}}}, {"next_update_at", 0}},
      JsonForm::indented);
  // Several entries sit just past a limit: 63 digits instead of 64, or 18446744073709551615, which
  // is 2^64 - 1 and too large for a signed 64-bit count. A missing schema gets the same message as
  // a wrong one. State records that hold only a job still reach the checks of next_backup_at and
  // next_backup_delay; null is allowed for the first and refused for the second.
  const std::vector<DamagedRecord> cases{
      {"secrets.bin", secrets_with_token("a"), bad_token},
      {"secrets.bin", secrets_with_token(std::string(63, 'a')), bad_token},
      {"secrets.bin", secrets_with_token(std::string(64, 'A')), bad_token},
      {"secrets.bin", secrets_with_token(std::string(64, 'g')), bad_token},
      {"secrets.bin", secrets_with_token(7), bad_token},
      {"config.json", "{\"schema\": 1,", "InvalidInput: config.json is not valid JSON: "},
      {"config.json", "[1]", "InvalidInput: config.json does not hold a JSON object"},
      {"config.json", "{\"schema\": 2}", "InvalidInput: Unsupported agent configuration"},
      {"config.json", "{\"folders\": []}", "InvalidInput: Unsupported agent configuration"},
      {"config.json", "{\"schema\": 1, \"folders\": \"/home\"}",
       "InvalidInput: config.json: member folders must be a list of folder paths"},
      {"config.json", "{\"schema\": 1, \"allocation_bytes\": \"100\"}",
       "InvalidInput: config.json: member allocation_bytes must be a whole number of bytes"},
      {"config.json", "{\"schema\": 1, \"reserve_bytes\": 18446744073709551615}",
       "InvalidInput: config.json: member reserve_bytes must be a whole number of bytes"},
      {"config.json", "{\"schema\": 1, \"schedule_enabled\": 1}",
       "InvalidInput: config.json: member schedule_enabled must be true or false"},
      {"config.json", "{\"schema\": 1, \"peer_port\": 70000}",
       "InvalidInput: config.json: member peer_port must be a port number"},
      {"state.json", "not json", "InvalidInput: state.json is not valid JSON: "},
      {"state.json", "{\"snapshots\": []}", "MissingField: 'job'"},
      {"state.json", "{\"job\": {}}", "MissingField: 'status'"},
      {"state.json", "{\"job\": {\"status\": \"sleeping\"}}",
       "InvalidInput: state.json: job status must be one of idle, running, completed, failed, "
       "interrupted and blocked"},
      {"state.json", "{\"job\": {\"status\": \"running\"}, \"snapshots\": {}}",
       "InvalidInput: state.json: member snapshots must be a list of snapshot summaries"},
      {"state.json", "{\"job\": {\"status\": \"idle\"}, \"next_backup_at\": \"soon\"}",
       "InvalidInput: state.json: member next_backup_at must be a number or null"},
      {"state.json", "{\"job\": {\"status\": \"idle\"}, \"next_backup_delay\": null}",
       "InvalidInput: state.json: member next_backup_delay must be a number"},
      {"state.json",
       R"({"job": {"status": "idle"},
           "peer_contact": {"p": {"state": "asleep", "last_answered": null}}})",
       "InvalidInput: state.json: member peer_contact must be an object of peer contacts"},
  };
  // Each case gets its own folder, so damage from one entry cannot cause the failure expected of
  // the next.
  for (const DamagedRecord& damaged : cases) {
    SCOPED_TRACE(damaged.content);
    TempDir dir;
    const fs::path profile = dir / "profile";
    { Agent agent(profile); }
    // Gives the secrets and config cases a valid state beside the damaged file. For the state
    // cases the next write replaces it.
    write_text(profile / "state.json", good_state);
    write_text(profile / damaged.file, damaged.content);
    // Captured after the damage is done, so the refusal may neither repair the file nor fill in
    // another one.
    const auto before = profile_files(profile);
    const std::string failure = failure_of([&] { Agent agent(profile); });
    EXPECT_TRUE(failure.starts_with(damaged.failure)) << failure;
    EXPECT_EQ(profile_files(profile), before);
    // The refusal released the profile.
    EXPECT_NO_THROW(InstanceLock(profile / "agent.lock"));
  }
}

TEST(AgentProfile, ADamagedStateInANewFolderWritesNoSecrets) {
  TempDir dir;
  const fs::path profile = dir / "profile";
  // The folder exists but holds no secrets or config, so the agent would normally set it up as a
  // new profile.
  fs::create_directories(profile);
  write_text(profile / "state.json", "{");
  EXPECT_TRUE(failure_of([&] { Agent agent(profile); }).starts_with("InvalidInput: state.json"));
  // Neither secrets.bin nor config.json appears, so the state has to be read before anything is
  // created. The lock file is there because the lock is taken first.
  EXPECT_EQ(testing::names_in(profile), (std::vector<std::string>{"agent.lock", "state.json"}));
}

TEST(AgentProfile, RecoveryKitAndPeers) {
  ReadyAgent ready;
  auto agent = ready.open();
  // Two peers are accepted here; the minimum of three applies only when the kit is exported or
  // confirmed.
  agent->configure_peers(Json::array({ready.peers.descriptor(0), ready.peers.descriptor(1)}));
  const std::string too_few =
      "InvalidInput: Connect at least three storage peers before exporting the recovery kit";
  EXPECT_EQ(failure_of([&] { agent->recovery_kit(); }), too_few);
  EXPECT_EQ(failure_of([&] { agent->confirm_recovery(); }), too_few);
  EXPECT_EQ(agent->summary()["config"]["recovery_exported"], false);

  agent->configure_peers(ready.peers.descriptors());
  const Json kit = agent->recovery_kit();
  EXPECT_EQ(member_names(kit),
            (std::vector<std::string>{"format", "key", "peers", "contribution_bytes"}));
  EXPECT_EQ(kit["format"], "zelvo-backup-recovery-v1");
  // The kit carries the key exactly as the secrets file stores it, in the same text form.
  EXPECT_EQ(kit["key"], secrets_in(ready.profile)["key"]);
  EXPECT_EQ(kit["peers"], ready.peers.descriptors());
  // Exporting the kit is one step and confirming it another; the flag checked below is read from
  // disk after the confirmation.
  agent->confirm_recovery();
  EXPECT_EQ(parse_json(read_text(ready.profile / "config.json"))["recovery_exported"], true);

  // Replacing the peers makes the saved kit stale.
  Json reversed = Json::array({ready.peers.descriptor(2), ready.peers.descriptor(1),
                               ready.peers.descriptor(0)});
  agent->configure_peers(reversed);
  // The peers are stored in the order given, here 2, 1, 0, and not sorted.
  EXPECT_EQ(secrets_in(ready.profile)["peers"], reversed);
  EXPECT_EQ(agent->summary()["config"]["recovery_exported"], false);
  EXPECT_EQ(agent->summary()["peer_count"], 3);

  const auto before = profile_files(ready.profile);
  Json with_itself = ready.peers.descriptors();
  with_itself.push_back(agent->descriptor());
  // The address is replaced, so the agent has to recognise itself by what is left of its
  // descriptor and not by the URL.
  with_itself.back()["url"] = "http://127.0.0.1:1";
  EXPECT_EQ(failure_of([&] { agent->configure_peers(with_itself); }),
            "InvalidInput: A device cannot store its own backup replica");
  Json twice = Json::array({ready.peers.descriptor(0), ready.peers.descriptor(0)});
  EXPECT_EQ(failure_of([&] { agent->configure_peers(twice); }),
            "InvalidInput: Each peer must be a distinct device");
  // Covers both refusals: neither list may reach the files, even in part.
  EXPECT_EQ(profile_files(ready.profile), before);
}

TEST(AgentProfile, DescriptorNamesTheLoopbackListenerAfterStart) {
  TempDir dir;
  Agent agent(dir / "profile");
  agent.start();
  const Json descriptor = agent.descriptor();
  EXPECT_EQ(member_names(descriptor), (std::vector<std::string>{"url", "token", "peer_id"}));
  const auto port = parse_json(read_text(dir / "profile" / "config.json"))["peer_port"];
  // The configuration holds 0 until start() binds a free port and saves the number.
  EXPECT_NE(port, 0);
  EXPECT_EQ(descriptor["url"], "http://127.0.0.1:" + std::to_string(port.get<int>()));
  // Goes through the listener itself, so the URL and token in the descriptor must really open this
  // agent's store.
  EXPECT_EQ(Client::from_descriptor(descriptor)->status()["id"], agent.store()->id());
  agent.close();
}

TEST(AgentProfile, ASavedPeerPortInUseGivesWayToAFreeOne) {
  TempDir dir;
  // Holds its port for the whole test, so the port saved below cannot be bound by the agent.
  testing::PeerFixture occupier(1);
  {
    Agent agent(dir / "profile");
  }
  Json config = parse_json(read_text(dir / "profile" / "config.json"));
  config["peer_port"] = occupier.port(0);
  save_json(dir / "profile" / "config.json", config);
  Agent agent(dir / "profile");
  agent.start();
  const auto saved = parse_json(read_text(dir / "profile" / "config.json"))["peer_port"];
  // start() does not fail on the busy port; it takes another and saves that one, and the
  // descriptor has to follow.
  EXPECT_NE(saved, occupier.port(0));
  EXPECT_EQ(agent.descriptor()["url"], "http://127.0.0.1:" + std::to_string(saved.get<int>()));
  agent.close();
}

TEST(AgentProfile, APilotRecordsItsListenersPortAtStart) {
  // A loopback address of this test's own, so the port chosen stays free for it.
  const std::string address = "127.0.0.47";
  const std::uint16_t port = testing::port_free_on({address});
  TempDir dir;
  Agent agent(dir / "profile");
  configure_tls(agent, address, port);
  // Setting up TLS leaves peer_port at 0; it is recorded only once the listener has started.
  EXPECT_EQ(parse_json(read_text(dir / "profile" / "config.json"))["peer_port"], 0);
  agent.start();
  EXPECT_EQ(parse_json(read_text(dir / "profile" / "config.json"))["peer_port"], port);
  agent.close();
}

TEST(AgentProfile, APilotConfigurationWithoutItsCertificateDoesNotStart) {
  TempDir dir;
  { Agent agent(dir / "profile"); }
  Json config = parse_json(read_text(dir / "profile" / "config.json"));
  // Adds the network member by hand, without the certificate that a pilot needs for its listener.
  config["network"] = Json{{"address", "10.0.0.5"}, {"port", 8443}};
  save_json(dir / "profile" / "config.json", config);
  Agent agent(dir / "profile");
  // Opening the profile succeeds and already reports the pilot mode; only start() fails.
  EXPECT_EQ(agent.summary()["mode"], "TLS pilot");
  // rfind with position 0 can match only at the beginning, so a result of 0 means that the text
  // starts with "IoError: ".
  EXPECT_EQ(failure_of([&] { agent.start(); }).rfind("IoError: ", 0), 0u);
  EXPECT_EQ(parse_json(read_text(dir / "profile" / "config.json"))["network"]["port"], 8443);
}

}  // namespace
}  // namespace zelvo
