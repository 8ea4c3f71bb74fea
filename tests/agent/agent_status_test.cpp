// The status record's live members (a running job's progress, what jobs learnt of each
// storage peer) and records that stay writable whatever bytes a failure message quotes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "agent/agent.h"
#include "agent/agent_fixture.h"
#include "common/errors.h"
#include "common/timestamp.h"
#include "common/utf8.h"
#include "support/examine.h"
#include "support/vault_support.h"

namespace zelvo {
namespace {

using testing::ReadyAgent;
using testing::TempDir;
using testing::member_names;
using testing::read_text;
using testing::wait_for_job;

// Bounds wait_until_open() alone. Door::wait() has no limit, so a job held by a test stays held
// until that test, or the agent's destructor, opens the door.
constexpr auto EVENT_LIMIT = std::chrono::seconds(120);

// A one-way door: shut until opened once; opening it again changes nothing.
class Door {
 public:
  void open() {
    // exchange() returns the old value, so of several callers just the first one sets the promise.
    // A second set_value() would throw std::future_error.
    if (!opened_.exchange(true)) door_.set_value();
  }
  void wait() const { passage_.wait(); }
  // Bounded: a test that never sees the event fails instead of hanging.
  bool wait_until_open() const {
    return passage_.wait_for(EVENT_LIMIT) == std::future_status::ready;
  }

 private:
  std::promise<void> door_;
  // Must stay below door_, because members are initialised in declaration order and this one calls
  // door_.get_future(). A promise gives out its future once, so it is shared here for every
  // waiter.
  std::shared_future<void> passage_ = door_.get_future().share();
  std::atomic<bool> opened_{false};
};

// Holds every object request of the job it is armed for until opened: the job waits where the
// vault has announced its totals and not yet moved any chunk.
class ObjectGate {
 public:
  // Makes a new pair of doors for each job to be held, since a Door cannot be shut again. Call it
  // before submit(): the job's thread reads these pointers without a lock, and
  // wait_until_reached() dereferences reached_, which is null until the first arm().
  void arm() {
    reached_ = std::make_shared<Door>();
    open_ = std::make_shared<Door>();
  }
  void open() {
    // With no arm() yet there is no door, and opening is a no-op. HeldAgent's destructor relies on
    // this in tests that never arm the gate.
    if (open_) open_->open();
  }
  bool wait_until_reached() const { return reached_->wait_until_open(); }
  void pass(const std::string& path) {
    // Copies both pointers so that the doors this request waits on stay alive even if arm()
    // replaces the members meanwhile.
    std::shared_ptr<Door> reached = reached_, open = open_;
    if (!path.starts_with("/v1/objects/") || !open) return;
    // Reports the arrival before waiting. The other way round, the test would wait for an arrival
    // that is announced only after the test itself has opened the gate.
    reached->open();
    open->wait();
  }

 private:
  std::shared_ptr<Door> reached_;
  std::shared_ptr<Door> open_;
};

class GatedClient : public Client {
 public:
  // The base class is initialised before inner_, so inner->id() and inner->url() are read before
  // the pointer is moved away. The gate is held by reference and must outlive the client; here it
  // is a member of the agent that builds the vault.
  GatedClient(ClientPtr inner, ObjectGate& gate)
      : Client(IdentityOnly{}, inner->id(), inner->url()), inner_(std::move(inner)), gate_(gate) {}
  Json describe() const override { return inner_->describe(); }
  Bytes request(const std::string& path, std::optional<BytesView> data) override {
    // The gate comes before the forwarded call, so a held request has not yet reached the peer.
    gate_.pass(path);
    return inner_->request(path, data);
  }

 private:
  ClientPtr inner_;
  ObjectGate& gate_;
};

// An agent whose jobs can be held before they start or at their first object request, and
// whose vault can be made to fail with a given message.
class HeldAgent : public Agent {
 public:
  using Agent::Agent;
  ~HeldAgent() override {
    // Both doors open before close(), so no job is left stuck behind one. Closing here rather than
    // in the base destructor means that a job still finishing can use the doors and the overrides.
    start_hold.open();
    gate.open();
    close();
  }

  Vault vault() override {
    if (vault_failure) throw PeerError(*vault_failure);
    // Rebuilds the real vault with the same key and contribution but with each peer wrapped, so
    // requests made through the peers pass the gate. The gate does nothing until it is armed.
    Vault real = Agent::vault();
    std::vector<ClientPtr> gated;
    for (const ClientPtr& peer : real.peers()) {
      gated.push_back(std::make_shared<GatedClient>(peer, gate));
    }
    return Vault(real.key(), std::move(gated), real.contribution());
  }
  void run_job(const std::string& operation, const Json& data) override {
    // Waits on the job's own thread, so submit() has already returned and the test can read the
    // status of a job that has done nothing yet. start_hold is a one-way door, so an agent can
    // hold a start only until the first open().
    if (hold_start) start_hold.wait();
    Agent::run_job(operation, data);
  }
  Json check_release(const std::string&, const std::string&, const std::string&) override {
    // Stands in for the release service: whatever is asked, the check fails with the text the test
    // chose.
    throw InvalidInput(release_failure);
  }

  ObjectGate gate;
  std::atomic<bool> hold_start = false;
  Door start_hold;
  // Not atomic, unlike hold_start: change it only while no job is running, before submit() or
  // after wait_for_job().
  std::optional<std::string> vault_failure;
  std::string release_failure = "Release service unavailable";
};

Json zero_progress() {
  return Json{{"files_done", 0}, {"files_total", 0}, {"bytes_done", 0}, {"bytes_total", 0}};
}

// Whether the job, held at its first object request, shows the totals the vault announced.
void expect_progress_at_gate(HeldAgent& agent, std::int64_t files_total, std::int64_t bytes_total) {
  // An ASSERT in a helper leaves only the helper. The calling test goes on, opens the gate and
  // still waits for its job.
  ASSERT_TRUE(agent.gate.wait_until_reached());
  const Json status = agent.summary();
  ASSERT_EQ(status["job"]["status"], "running");
  ASSERT_TRUE(status.contains("progress")) << status.dump();
  const Json& progress = status["progress"];
  EXPECT_EQ(member_names(progress),
            (std::vector<std::string>{"files_done", "files_total", "bytes_done", "bytes_total"}));
  EXPECT_EQ(progress["files_total"], files_total);
  EXPECT_EQ(progress["bytes_total"], bytes_total);
  // The done counts are only bounded by the totals, not required to be zero.
  EXPECT_LE(progress["files_done"].get<std::int64_t>(), files_total);
  EXPECT_LE(progress["bytes_done"].get<std::int64_t>(), bytes_total);
}

TEST(AgentStatus, ARunningJobShowsTheVaultsProgressAndOnlyWhileItRuns) {
  ReadyAgent ready;
  HeldAgent agent(ready.profile);
  ready.prepare(agent);
  // The size expected of the two files in the backup: 5 + 3 * 1,048,576 + 17 = 3,145,750 bytes.
  // The restore of the same snapshot must announce the same total.
  const std::int64_t bytes = 5 + 3 * MiB + 17;
  EXPECT_FALSE(agent.summary().contains("progress"));

  agent.gate.arm();
  agent.submit("backup");
  expect_progress_at_gate(agent, 2, bytes);
  agent.gate.open();
  const Json backup = wait_for_job(agent);
  ASSERT_EQ(backup["status"], "completed") << backup.dump();
  EXPECT_FALSE(agent.summary().contains("progress"));
  // Progress is not written to the saved state either, so a later agent cannot read back the
  // figures of a finished job.
  EXPECT_FALSE(parse_json(read_text(ready.profile / "state.json")).contains("progress"));
  const std::string snapshot = backup["result"]["snapshot"];

  // A new job starts from zero, whatever the last one reached, until the vault has its totals.
  agent.hold_start = true;
  agent.gate.arm();
  const std::string destination = (ready.folder / "out").string();
  agent.submit("restore", Json{{"snapshot", snapshot}, {"destination", destination}});
  // The job is held before Agent::run_job, so this read cannot race with the vault's totals.
  // Figures left over from the backup, 2 files and 3,145,750 bytes, would show up here.
  EXPECT_EQ(agent.summary()["progress"], zero_progress());
  // The start must be released before waiting at the gate, because a job that has not started
  // makes no object request.
  agent.start_hold.open();
  expect_progress_at_gate(agent, 2, bytes);
  agent.gate.open();
  ASSERT_EQ(wait_for_job(agent)["status"], "completed");

  agent.hold_start = false;
  agent.gate.arm();
  agent.submit("verify", Json{{"snapshot", snapshot}});
  ASSERT_TRUE(agent.gate.wait_until_reached());
  // Copied while the job is held, since progress leaves the status when the job ends, while the
  // count to compare it with arrives only in the finished job's result.
  const Json held = agent.summary()["progress"];
  agent.gate.open();
  const Json verify = wait_for_job(agent);
  ASSERT_EQ(verify["status"], "completed") << verify.dump();
  EXPECT_EQ(held["files_total"], verify["result"]["objects_checked"]);
  // A verify counts objects in files_total and announces no byte total.
  EXPECT_EQ(held["bytes_total"], 0);
  EXPECT_FALSE(agent.summary().contains("progress"));
}

bool is_timestamp(const Json& value) {
  if (!value.is_string()) return false;
  try {
    // Requires the offset to be spelled +00:00. A time ending in Z names the same instant but is
    // rejected by ends_with().
    return parse_timestamp(value.get<std::string>()).has_offset &&
           value.get<std::string>().ends_with("+00:00");
  } catch (const InvalidInput&) {
    return false;
  }
}

// peer_id, url and state of each status entry, and whether it has a last answer.
std::vector<std::string> contact_lines(const Json& status) {
  std::vector<std::string> lines;
  for (const Json& peer : status["peers"]) {
    EXPECT_EQ(member_names(peer),
              (std::vector<std::string>{"peer_id", "url", "state", "last_answered"}));
    const Json& answered = peer["last_answered"];
    EXPECT_TRUE(answered.is_null() || is_timestamp(answered)) << peer.dump();
    // Builds one line per peer, such as "<id> <url> offline answered". The time itself differs
    // from run to run, so it is cut down to whether there is one, and whole lists can be compared,
    // order included.
    lines.push_back(peer["peer_id"].get<std::string>() + " " + peer["url"].get<std::string>() +
                    " " + peer["state"].get<std::string>() +
                    (answered.is_null() ? " never" : " answered"));
  }
  return lines;
}

std::string line(const testing::PeerFixture& peers, std::size_t i, const std::string& state) {
  return peers.descriptor(i)["peer_id"].get<std::string>() + " " + peers.url(i) + " " + state;
}

TEST(AgentStatus, PeersShowWhatJobsLearntAndTheRecordSurvivesARestart) {
  ReadyAgent ready;
  std::vector<std::string> learnt;
  {
    // This agent lives in its own scope so that it is gone before the test reads state.json and
    // opens a second agent on the same profile.
    auto agent = ready.open();
    ready.prepare(*agent);
    EXPECT_EQ(contact_lines(agent->summary()),
              (std::vector<std::string>{line(ready.peers, 0, "unknown never"),
                                        line(ready.peers, 1, "unknown never"),
                                        line(ready.peers, 2, "unknown never")}));
    agent->submit("refresh");
    ASSERT_EQ(wait_for_job(*agent)["status"], "completed");
    // Peer 1 goes offline only after one refresh has reached it. Its state then changes to offline
    // while its last answer is kept, hence "offline answered" and not "offline never".
    ready.peers.take_offline(1);
    agent->submit("refresh");
    ASSERT_EQ(wait_for_job(*agent)["status"], "completed");
    const Json status = agent->summary();
    learnt = contact_lines(status);
    EXPECT_EQ(learnt, (std::vector<std::string>{line(ready.peers, 0, "online answered"),
                                                line(ready.peers, 1, "offline answered"),
                                                line(ready.peers, 2, "online answered")}));
    // Neither tokens nor the agent's bookkeeping reach the status record.
    const std::string shown = write_json(status, JsonForm::wire);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(shown.find(ready.peers.token(i)), std::string::npos);
    }
    EXPECT_FALSE(status.contains("peer_contact"));
  }
  // The saved form is an object keyed by peer_id, whereas the status shows the same knowledge as a
  // list under "peers".
  const Json saved = parse_json(read_text(ready.profile / "state.json"))["peer_contact"];
  EXPECT_EQ(saved[ready.peers.descriptor(1)["peer_id"].get<std::string>()]["state"], "offline");

  auto agent = ready.open();
  // The new agent has run no job, so these lines, times included, can only come from the saved
  // state.
  EXPECT_EQ(contact_lines(agent->summary()), learnt);
  // A peer taken out of the configuration drops out of the status and, after a job, the state.
  agent->configure_peers(Json::array({ready.peers.descriptor(2), ready.peers.descriptor(0)}));
  EXPECT_EQ(contact_lines(agent->summary()),
            (std::vector<std::string>{line(ready.peers, 2, "online answered"),
                                      line(ready.peers, 0, "online answered")}));
  agent->submit("refresh");
  ASSERT_EQ(wait_for_job(*agent)["status"], "completed");
  const Json kept = parse_json(read_text(ready.profile / "state.json"))["peer_contact"];
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_FALSE(kept.contains(ready.peers.descriptor(1)["peer_id"].get<std::string>()));
}

// A refusal is an answer: a peer that turns a request down (here, a token it does not know) is
// reachable, unlike one that does not answer at all.
TEST(AgentStatus, APeerThatAnswersWithARefusalIsOnline) {
  ReadyAgent ready;
  auto agent = ready.open();
  ready.prepare(*agent);
  Json descriptors = ready.peers.descriptors();
  // Only the token is replaced. The peer keeps running at its address, so it receives the request
  // and turns it down.
  descriptors[1]["token"] = std::string(64, 'a');
  agent->configure_peers(descriptors);
  agent->submit("refresh");
  // The outcome of the refresh is not checked, since only what the job learnt about each peer
  // matters here.
  wait_for_job(*agent);
  EXPECT_EQ(contact_lines(agent->summary()),
            (std::vector<std::string>{line(ready.peers, 0, "online answered"),
                                      line(ready.peers, 1, "online answered"),
                                      line(ready.peers, 2, "online answered")}));
}

TEST(AgentStatus, StateMembersNeverReplaceTheComputedOnes) {
  TempDir dir;
  std::string device;
  {
    Agent agent(dir / "profile");
    agent.settings(Json::object());
    device = agent.store()->id();
  }
  Json state = parse_json(read_text(dir / "profile" / "state.json"));
  // Plants values under names that summary() computes itself. The forged progress is a different
  // case: no job is running, so the member must be missing altogether.
  state["mode"] = "Managed";
  state["version"] = "9.9.9";
  state["device_id"] = "someone else";
  state["peer_count"] = 7;
  state["peers"] = Json::array({"forged"});
  state["progress"] = zero_progress();
  save_json(dir / "profile" / "state.json", state);

  Agent agent(dir / "profile");
  const Json status = agent.summary();
  // Comparing the full list of names also catches any extra member, such as the forged progress.
  EXPECT_EQ(member_names(status),
            (std::vector<std::string>{"version", "device_id", "mode", "config", "peer_count",
                                      "peers", "stored_bytes", "allowance_bytes", "job",
                                      "snapshots", "next_backup_at", "update", "next_update_at"}));
  EXPECT_EQ(status["mode"], "Local alpha");
  EXPECT_EQ(status["version"], "0.3.3");
  EXPECT_EQ(status["device_id"], device);
  EXPECT_EQ(status["peer_count"], 0);
  EXPECT_EQ(status["peers"], Json::array());
}

// As a parser quotes it: a raw byte that is not UTF-8.
const std::string QUOTING_RAW_BYTE = "syntax error while parsing value; last read: '\"\xff'";

TEST(AgentStatus, AJobFailureQuotingBytesThatAreNotUtf8IsRecordedAndTheStateStillSaves) {
  ReadyAgent ready;
  HeldAgent agent(ready.profile);
  ready.prepare(agent);
  agent.vault_failure = QUOTING_RAW_BYTE;
  agent.submit("refresh");
  const Json job = wait_for_job(agent);
  EXPECT_EQ(job["status"], "failed");
  // The byte 0xff cannot occur in UTF-8, so the recorded error is the message as valid_utf8()
  // rewrites it, not the raw text.
  EXPECT_EQ(job["error"], valid_utf8(QUOTING_RAW_BYTE));
  EXPECT_EQ(parse_json(read_text(ready.profile / "state.json"))["job"], job);
  EXPECT_NO_THROW(write_json(agent.summary(), JsonForm::wire));

  // The same agent then runs a job to completion, so the earlier failure has left neither the
  // agent nor its saved state stuck.
  agent.vault_failure.reset();
  agent.submit("refresh");
  EXPECT_EQ(wait_for_job(agent)["status"], "completed");
  EXPECT_EQ(parse_json(read_text(ready.profile / "state.json"))["job"]["status"], "completed");
}

TEST(AgentStatus, AnUpdateCheckFailureQuotingBytesThatAreNotUtf8IsRecordedAndTheStateStillSaves) {
  TempDir dir;
  { Agent agent(dir / "profile"); }
  // The configuration is edited on disk between two agents: the first creates the file, and the
  // second reads the release members when it is opened.
  Json config = parse_json(read_text(dir / "profile" / "config.json"));
  config["release_url"] = "https://releases.invalid/zelvo.json";
  config["release_public_key"] = "AAAA";
  save_json(dir / "profile" / "config.json", config);

  HeldAgent agent(dir / "profile");
  // Set before the tick, which starts the check. The overridden check_release() throws this text,
  // so no release host is contacted.
  agent.release_failure = QUOTING_RAW_BYTE;
  agent.schedule_tick();
  agent.close();  // waits for the update check
  // Read only after close() has waited for the check; earlier, the file might not hold the result
  // yet.
  const Json update = parse_json(read_text(dir / "profile" / "state.json"))["update"];
  EXPECT_EQ(update["status"], "check_failed");
  EXPECT_EQ(update["error"], valid_utf8(QUOTING_RAW_BYTE));
  EXPECT_EQ(agent.summary()["update"], update);
  EXPECT_NO_THROW(write_json(agent.summary(), JsonForm::wire));
}

}  // namespace
}  // namespace zelvo
