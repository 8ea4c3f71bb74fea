// The managed agent in this process against the real zelvo-service binary on loopback (and a
// stand-in service only for answers the real one never gives): enrolment and its refusals,
// heartbeats and what they report, the connection record, peer discovery, the kit import's
// order of checks, the relay workers' error record, and the hand-over to an installer.
#include "managed/managed_agent.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/control.h"
#include "agent/persistence.h"
#include "cli/runner.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_server.h"
#include "common/system_info.h"
#include "common/timestamp.h"
#include "managed/managed_support.h"
#include "managed/relay_transport.h"
#include "service/service_store.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// These texts are compared word for word with both the exceptions and the connection record, so a
// change of wording in the agent has to be made here too.
constexpr const char* CONNECTED = "Connected to your Zelvo Backup account.";
constexpr const char* BLOCKED = "Account/device access is blocked.";
constexpr const char* OFFLINE = "Account server unavailable; backups are paused.";
constexpr const char* NOT_ENROLLED = "Enrol this computer before using the backup network";

// "Kind: message" of what the action threw, or "no error".
std::string failure_of(const std::function<void()>& action) {
  // Error is caught first so that its kind gets into the text. Any other standard exception
  // carries a fixed prefix, which keeps it from passing for an expected refusal.
  try {
    action();
  } catch (const Error& error) {
    return std::string(error.kind()) + ": " + error.what();
  } catch (const std::exception& error) {
    return std::string("std::exception: ") + error.what();
  }
  return "no error";
}

// Every file directly in the profile folder with its bytes: what a refused call must not change.
std::map<std::string, std::string> profile_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  // Subfolders are not entered, so a change inside the lent storage goes unnoticed here. The map
  // sorts by name, which makes two results comparable whatever order the folder is listed in.
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_text(entry.path());
  }
  return files;
}

ino_t inode_of(const fs::path& file) {
  // The number identifies the file itself and not its contents. When a save puts a new file in
  // place the number changes even if the bytes are equal, and that is how the discovery test tells
  // a needless write from none.
  struct stat info {};
  EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
  return info.st_ino;
}

// Polls until the condition holds; bounded so that a fault fails the test instead of hanging it.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  // The steady clock is not moved by changes to the system time. The condition is tested before
  // the clock, so one that already holds returns without any sleep.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The stand-in as an agent meets it, for the answers that the real service never gives: it
// enrols anyone and answers each heartbeat as it is told, and any other call with no peers.
class EnrollingStandIn {
 public:
  // The handler captures this and may use the mutex and both replies from the first call on. They
  // are declared before service_ and so exist by then.
  EnrollingStandIn() : service_([this](const ServiceCall& call) { return answer(call); }) {}

  std::string origin() const { return service_.origin(); }
  void answer_enrolment(int status, std::string body) {
    std::lock_guard guard(mutex_);
    enrolment_ = reply(status, std::move(body));
  }
  void answer_heartbeats(int status, std::string body, std::vector<HttpHeader> headers = {}) {
    std::lock_guard guard(mutex_);
    heartbeat_ = reply(status, std::move(body), std::move(headers));
  }
  std::vector<ServiceCall> received() const { return service_.calls(); }

 private:
  HttpResponse answer(const ServiceCall& call) {
    std::lock_guard guard(mutex_);
    if (call.path == "/api/device/enrol") return enrolment_;
    if (call.path == "/api/device/heartbeat") return heartbeat_;
    return reply(200, R"({"peers": []})");
  }

  std::mutex mutex_;
  HttpResponse enrolment_ =
      reply(200, R"({"account_id": "0123456789abcdef0123456789abcdef", "device_id": "d1", "credential": "c1"})");
  HttpResponse heartbeat_ = reply(200, R"({"active": true})");
  StandInService service_;  // last, so that it stops serving before the answers go
};

// Gives each test a folder for its profiles and a running service with two accounts. The service
// is declared after the folder and so is destroyed before it.
class ManagedAgentTest : public ::testing::Test {
 protected:
  fs::path profile(const std::string& name) const { return folder_ / name; }

  std::unique_ptr<ManagedAgent> open(const std::string& name) {
    // Opening the same name again reads the profile left on disk, which the tests use to play a
    // restart.
    return std::make_unique<ManagedAgent>(profile(name), service_.origin());
  }

  // An agent of the account, enrolled through the service with a new code.
  std::unique_ptr<ManagedAgent> enrolled(const std::string& name, const std::string& email = "ann@example.org") {
    auto agent = open(name);
    // Each call asks the service for a new code, and the profile's folder name doubles as the
    // device name.
    agent->enrol(Json{{"code", service_.code(email)}, {"name", name}});
    return agent;
  }

  std::string device_id_of(const std::string& name) const {
    // This is the id as the service knows it. The summary shows peer_identity() of it instead, so
    // the two must not be compared directly.
    return secrets_of(profile(name))["membership"]["device_id"];
  }

  void SetUp() override {
    service_.create_account("ann@example.org");
    service_.create_account("bob@example.org");
  }

  TempDir folder_;
  ServiceProcess service_;
};

TEST_F(ManagedAgentTest, ANewProfileIsNotEnrolledAndKeepsOffTheNetwork) {
  auto agent = open("fresh");
  // Noted before the rest of the test, because until enrolment the summary has to show this id as
  // the device's own.
  const std::string earlier_store = agent->store()->id();
  const Json status = agent->summary();
  EXPECT_EQ(status["mode"], "Managed encrypted relay");
  // A distance of 2 makes mode the third member: the managed agent replaces its value without
  // moving it to the end.
  EXPECT_EQ(std::distance(status.begin(), status.find("mode")), 2) << "mode keeps its place";
  std::vector<std::string> last_members;
  for (auto it = status.begin(); it != status.end(); ++it) last_members.push_back(it.key());
  // Leaves the last six names, so the managed members must close the summary in exactly this
  // order. The names before them are not checked here.
  last_members.erase(last_members.begin(), last_members.end() - 6);
  EXPECT_EQ(last_members, (std::vector<std::string>{"membership", "account_url", "account_id", "enrolled",
                                                    "device_name", "last_relay_error"}));
  EXPECT_EQ(status["membership"],
            Json({{"status", "not_enrolled"}, {"message", "Sign up and enter a computer enrolment code."}}));
  EXPECT_EQ(status["account_url"], service_.origin());
  EXPECT_TRUE(status["account_id"].is_null());
  EXPECT_EQ(status["enrolled"], false);
  EXPECT_EQ(status["device_name"], host_name());
  EXPECT_EQ(status["last_relay_error"], "");
  EXPECT_EQ(status["device_id"], earlier_store) << "before enrolment the device is its earlier store";

  // The storage it lends is the managed one, owner-only, with 5 percent of the free space.
  struct stat info {};
  ASSERT_EQ(stat((profile("fresh") / "managed-storage").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: everything for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::int64_t allocated = config_of(profile("fresh"))["allocation_bytes"];
  EXPECT_GT(allocated, 0);
  // Free space is measured again here, later than when the agent took its share, so the bound has
  // 64 MiB of slack. With 100 GiB free now, up to 5 GiB + 64 MiB would pass.
  EXPECT_LE(allocated, free_space(profile("fresh")) / 20 + 64 * MiB);

  // Two wordings are in use: the kit calls ask the user to enrol first, while the calls that need
  // the network name the backup network.
  for (const auto& [what, action] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"InvalidInput: Enrol this computer first", [&] { agent->recovery_kit(); }},
           {"InvalidInput: Enrol this computer first", [&] { agent->confirm_recovery(); }},
           {std::string("InvalidInput: ") + NOT_ENROLLED, [&] { agent->submit("refresh"); }},
           {std::string("InvalidInput: ") + NOT_ENROLLED, [&] { agent->heartbeat(); }},
           {std::string("InvalidInput: ") + NOT_ENROLLED, [&] { agent->discover(); }},
       }) {
    EXPECT_EQ(failure_of(action), what);
  }
  // The refused calls must leave no mark: the connection is still not_enrolled, not offline, and
  // the refused refresh has not become a job.
  EXPECT_EQ(agent->connection()["status"], "not_enrolled");
  EXPECT_EQ(agent->summary()["job"]["status"], "idle");

  // An allocation of the user's stays as it is.
  agent->close();
  // The agent is closed and destroyed before its config.json is edited, so the next one starts
  // from the edited file. The 4096 bytes must then survive opening, although the agent picks a
  // share itself for a new profile.
  agent.reset();
  Json config = config_of(profile("fresh"));
  config["allocation_bytes"] = 4096;
  save_json(profile("fresh") / "config.json", config);
  EXPECT_EQ(open("fresh")->summary()["config"]["allocation_bytes"], 4096);
}

TEST_F(ManagedAgentTest, EnrolmentStoresTheMembershipAndItsRefusalsChangeNothing) {
  auto agent = open("pc");
  const fs::path root = profile("pc");
  const auto before = profile_files(root);
  EXPECT_EQ(failure_of([&] { agent->enrol(Json{{"code", "ABCDE-FGHIJ"}, {"name", "PC"}}); }),
            "InvalidInput: This enrolment code is not valid or has expired");
  // The enrolment code was refused by the service, so the profile must hold the same bytes as
  // before, with no half-made membership in it.
  EXPECT_EQ(profile_files(root), before);
  EXPECT_FALSE(agent->enrolled());

  // The code is trimmed; a missing name is the computer's own.
  agent->enrol(Json{{"code", " \t" + service_.code("ann@example.org") + "  "}});
  const std::string first_device = device_id_of("pc");
  EXPECT_EQ(config_of(root)["device_name"], host_name());
  EXPECT_EQ(service_.store()->find_device(first_device)->name, host_name());
  EXPECT_EQ(agent->connection()["status"], "active");
  // After enrolment the device id in the summary comes from the membership and no longer from the
  // earlier store.
  EXPECT_EQ(agent->summary()["device_id"], peer_identity(first_device));

  // This code must still be good after the refusal that follows, because the same code enrols the
  // computer again further down. An agent that is already enrolled therefore has to refuse before
  // the service uses the code up.
  const std::string unused = service_.code("ann@example.org");
  const auto enrolled_files = profile_files(root);
  EXPECT_EQ(failure_of([&] { agent->enrol(Json{{"code", unused}, {"name", "PC"}}); }),
            "InvalidInput: This computer is already enrolled");
  EXPECT_EQ(profile_files(root), enrolled_files);

  // A computer that has lost its access may enrol again, into its own account only.
  service_.command({"device", "block", first_device});
  EXPECT_EQ(failure_of([&] { agent->enrol(Json{{"code", service_.code("bob@example.org")}, {"name", "PC"}}); }),
            "InvalidInput: Use a fresh application profile for a different account");
  EXPECT_EQ(profile_files(root), enrolled_files);
  agent->enrol(Json{{"code", unused}, {"name", "PC again"}});
  const std::string second_device = device_id_of("pc");
  // Enrolling again gives the computer a new device and does not revive the blocked one.
  EXPECT_NE(second_device, first_device);
  EXPECT_EQ(config_of(root)["device_name"], "PC again");
  EXPECT_EQ(agent->connection()["status"], "active");
  EXPECT_EQ(agent->summary()["device_id"], peer_identity(second_device));
}

TEST_F(ManagedAgentTest, TheEnrolmentRequestAndTheServicesAnswersToIt) {
  EnrollingStandIn stand_in;
  auto agent = std::make_unique<ManagedAgent>(profile("pc"), stand_in.origin());
  const auto before = profile_files(profile("pc"));
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A detail from the service is passed on, a number included. If there is none, or the body
  // cannot be parsed, a general text takes its place. A 200 answer that lacks a member counts as a
  // failure too and names that member.
  const std::vector<Case> cases{
      {400, R"({"detail": "That code was used already"})", "InvalidInput: That code was used already"},
      {403, R"({"detail": 42})", "InvalidInput: 42"},
      {400, R"({"error": "no detail here"})", "InvalidInput: Enrolment failed"},
      {500, "<html>not JSON</html>", "InvalidInput: Enrolment failed"},
      // Only the first 4096 bytes of an error answer are read.
      {400, R"({"detail": ")" + std::string(5000, 'a') + R"("})", "InvalidInput: Enrolment failed"},
      {200, R"({"account_id": "0123456789abcdef0123456789abcdef", "device_id": "d"})", "MissingField: 'credential'"},
      {200, R"({"device_id": "d", "credential": "c"})", "MissingField: 'account_id'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    stand_in.answer_enrolment(c.status, c.body);
    EXPECT_EQ(failure_of([&] { agent->enrol(Json{{"code", "C"}, {"name", "N"}}); }), c.expected);
    // Compared after every case, so an answer of 200 with a missing member must not have stored
    // the members that did arrive.
    EXPECT_EQ(profile_files(profile("pc")), before);
  }

  // What was sent: compact JSON in this order, no credential.
  const auto sent = stand_in.received();
  ASSERT_FALSE(sent.empty());
  // 43 base64 characters and one = make 44, which is 11 groups of 3 bytes less one for the
  // padding: 32 bytes, the size checked below.
  const std::regex request(R"(\{"code":"C","name":"N","public_key":"[A-Za-z0-9+/]{43}=","version":"0\.3\.3"\})");
  EXPECT_TRUE(std::regex_match(sent.back().body, request)) << sent.back().body;
  EXPECT_EQ(sent.back().content_type, "application/json");
  EXPECT_EQ(sent.back().authorization, std::nullopt);
  EXPECT_EQ(base64_decode(parse_json(sent.back().body)["public_key"].get<std::string>()).size(), 32u);
  const std::string first_key = parse_json(sent.front().body)["public_key"];
  // Compares the first and the last attempt, so a key kept from a refused enrolment and sent again
  // would show up here.
  EXPECT_NE(first_key, parse_json(sent.back().body)["public_key"]) << "every attempt has a key of its own";
}

TEST_F(ManagedAgentTest, TheHeartbeatAnswerDecidesTheConnectionRecord) {
  EnrollingStandIn stand_in;
  auto agent = std::make_unique<ManagedAgent>(profile("pc"), stand_in.origin());
  agent->enrol(Json{{"code", "C"}, {"name", "N"}});
  struct Case {
    int status;
    std::string body;
    std::string connection;
  };
  // For a 200 answer the member only has to be non-empty or non-zero: 1, "yes" and [0] count as
  // active, while 0, "", [], null and a missing member do not. Of the error codes, 403 alone means
  // blocked, and 401 is treated like a server fault.
  const std::vector<Case> cases{
      {200, R"({"active": true})", "active"},    {200, R"({"active": 1})", "active"},
      {200, R"({"active": "yes"})", "active"},   {200, R"({"active": [0]})", "active"},
      {200, R"({"active": {"a": 1}})", "active"}, {200, R"({})", "offline"},
      {200, R"({"active": false})", "offline"},  {200, R"({"active": 0})", "offline"},
      {200, R"({"active": ""})", "offline"},     {200, R"({"active": []})", "offline"},
      {200, R"({"active": null})", "offline"},   {200, "not JSON", "offline"},
      {403, R"({"detail": "blocked"})", "blocked"}, {401, R"({})", "offline"},
      {500, R"({})", "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    stand_in.answer_heartbeats(c.status, c.body);
    const std::string outcome = failure_of([&] { agent->heartbeat(); });
    const Json record = agent->connection();
    EXPECT_EQ(record["status"], c.connection);
    // The time of the check has to be recorded after refusals as well, not only after a good
    // answer.
    EXPECT_NO_THROW(parse_timestamp(record.value("checked_at", "")));
    if (c.connection == "active") {
      EXPECT_EQ(outcome, "no error");
      EXPECT_EQ(record["message"], CONNECTED);
    } else {
      const std::string message = c.connection == "blocked" ? BLOCKED : OFFLINE;
      // The caller gets the same text that the record keeps, so the panel and the exception cannot
      // disagree.
      EXPECT_EQ(outcome, "InvalidInput: " + message);
      EXPECT_EQ(record["message"], message);
    }
  }
  // A redirect is no answer either.
  stand_in.answer_heartbeats(302, "", {{"Location", "http://127.0.0.1:9/elsewhere"}});
  EXPECT_EQ(failure_of([&] { agent->heartbeat(); }), std::string("InvalidInput: ") + OFFLINE);
}

// The job record as the service learns it: one line of status, cut at 500 code points, and the
// compact result, cut the same way.
TEST_F(ManagedAgentTest, AHeartbeatReportsTheJobAndTheFiguresAndCutsLongTexts) {
  // One code point but two bytes in UTF-8, so a cut made by bytes would give a different text from
  // a cut made by code points.
  const std::string e_acute = "\u00e9";
  std::string many_e;
  for (int i = 0; i < 600; ++i) many_e += e_acute;
  const std::string prefix = "backup \u2014 failed: ";  // 17 code points
  std::string cut_e = prefix;
  // The full text would have 17 + 600 = 617 code points. The cut leaves the prefix and 483
  // accented letters, 500 in all.
  for (int i = 0; i < 500 - 17; ++i) cut_e += e_acute;
  // The opening takes 12 characters and the end 2, so the whole is 614 long. Cut at 500 it keeps
  // 488 letters and loses its closing quote and brace: what the service receives is text, no
  // longer JSON that can be parsed.
  const std::string long_result_json = R"({"message":")" + std::string(600, 'a') + "\"}";
  struct Case {
    std::string name;
    Json job;
    std::string backup_status;
    std::string last_job;
    std::string last_result;
  };
  // A job without an operation is reported under the name Agent, with an empty last_job. An empty
  // error adds no colon, and a job without a result is sent as an empty object.
  const std::vector<Case> cases{
      {"idle", Json{{"status", "idle"}}, "Agent \u2014 idle", "", "{}"},
      {"failed",
       Json{{"operation", "backup"}, {"status", "failed"}, {"started", "2026-01-01T00:00:00+00:00"},
            {"finished", "2026-01-01T00:00:01+00:00"}, {"error", "x"}},
       "backup \u2014 failed: x", "backup", "{}"},
      {"long error",
       Json{{"operation", "backup"}, {"status", "failed"}, {"started", "2026-01-01T00:00:00+00:00"},
            {"finished", "2026-01-01T00:00:01+00:00"}, {"error", many_e}},
       cut_e, "backup", "{}"},
      {"long result",
       Json{{"operation", "refresh"}, {"status", "completed"}, {"started", "2026-01-01T00:00:00+00:00"},
            {"finished", "2026-01-01T00:00:01+00:00"}, {"result", {{"message", std::string(600, 'a')}}}},
       "refresh \u2014 completed", "refresh", long_result_json.substr(0, 500)},
      {"empty error",
       Json{{"operation", "verify"}, {"status", "failed"}, {"started", "2026-01-01T00:00:00+00:00"},
            {"finished", "2026-01-01T00:00:01+00:00"}, {"error", ""}},
       "verify \u2014 failed", "verify", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = profile(c.name);
    fs::create_directories(root);
    Json state{{"job", c.job},
               {"snapshots", Json::array({Json{{"id", std::string(64, 'a')}, {"created", "2026-01-01T00:00:00+00:00"},
                                               {"files", 1}, {"bytes", 100}},
                                          Json{{"id", std::string(64, 'b')}, {"created", "2026-01-02T00:00:00+00:00"},
                                               {"files", 2}, {"bytes", 250}}})},
               {"next_backup_at", nullptr},
               {"update", {{"status", "not_configured"}}},
               {"next_update_at", 0}};
    // The state is written before the agent opens the folder, so the job and the snapshots look
    // like the remains of an earlier run.
    save_json(root / "state.json", state);
    // The test sends no heartbeat of its own: enrolling alone must leave these figures with the
    // service.
    auto agent = enrolled(c.name);
    const auto device = service_.store()->find_device(device_id_of(c.name));
    ASSERT_TRUE(device);
    const Json& figures = device->last_heartbeat;
    EXPECT_EQ(figures["version"], "0.3.3");
    EXPECT_EQ(figures["backup_status"], c.backup_status);
    EXPECT_EQ(figures["last_job"], c.last_job);
    EXPECT_EQ(figures["last_result"], c.last_result);
    // The sum over the known snapshots, 100 + 250.
    EXPECT_EQ(figures["backup_bytes"], 350);
    EXPECT_EQ(figures["allocated_bytes"], config_of(root)["allocation_bytes"]);
    // No other computer has stored anything here, so the space in use is zero although space has
    // been allocated.
    EXPECT_EQ(figures["stored_bytes"], 0);
  }
}

TEST_F(ManagedAgentTest, BlockedDevicesAndAccountsAndAServiceThatIsDownAreToldApart) {
  auto agent = enrolled("pc");
  const std::string device = device_id_of("pc");
  // An empty refusal means that the heartbeat must succeed. It is called first because it brings
  // the record up to date, and the summary and the refused job are then checked against the same
  // state.
  auto expect_connection = [&](const std::string& status, const std::string& refusal) {
    EXPECT_EQ(failure_of([&] { agent->heartbeat(); }), refusal.empty() ? "no error" : "InvalidInput: " + refusal);
    EXPECT_EQ(agent->connection()["status"], status);
    EXPECT_EQ(agent->summary()["membership"]["status"], status);
    if (!refusal.empty()) {
      EXPECT_EQ(failure_of([&] { agent->submit("refresh"); }), "InvalidInput: " + refusal);
      EXPECT_EQ(agent->summary()["job"]["status"], "idle") << "a refused job leaves no trace";
    }
  };
  expect_connection("active", "");
  // Each block is lifted before the next step, and the active check in between proves that the
  // agent recovers without enrolling again. Blocking the device and blocking the account look the
  // same to the agent.
  service_.command({"device", "block", device});
  expect_connection("blocked", BLOCKED);
  service_.command({"device", "unblock", device});
  expect_connection("active", "");
  service_.command({"account", "block", "ann@example.org"});
  expect_connection("blocked", BLOCKED);
  service_.command({"account", "unblock", "ann@example.org"});
  expect_connection("active", "");
  // Comes last, because nothing in this test starts the service again.
  service_.stop();
  expect_connection("offline", OFFLINE);
}

TEST_F(ManagedAgentTest, DiscoveryKeepsTheServicesPeersAndWritesOnlyAChange) {
  auto first = enrolled("first");
  auto second = enrolled("second", "bob@example.org");
  // The asking computer is not in its own list, and a peer may belong to another account.
  const Json only_second = Json::array({{{"device_id", device_id_of("second")}, {"protocol", "relay-v1"}}});
  EXPECT_EQ(first->discover(), only_second);
  EXPECT_EQ(secrets_of(profile("first"))["peers"], only_second);
  const ino_t written = inode_of(profile("first") / "secrets.bin");
  EXPECT_EQ(first->discover(), only_second);
  EXPECT_EQ(inode_of(profile("first") / "secrets.bin"), written) << "an unchanged list was written again";

  // This one belongs to the same account as the first computer and is listed all the same.
  auto third = enrolled("third");
  std::vector<std::string> others{device_id_of("second"), device_id_of("third")};
  std::sort(others.begin(), others.end());  // the service's order
  const Json peers = first->discover();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0]["device_id"], others[0]);
  EXPECT_EQ(peers[1]["device_id"], others[1]);
  // The counterpart of the check above: a list that did change must reach the disk.
  EXPECT_NE(inode_of(profile("first") / "secrets.bin"), written);
  const Json status = first->summary();
  EXPECT_EQ(status["peer_count"], 2);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(status["peers"][i]["peer_id"], peer_identity(others[i]));
    EXPECT_EQ(status["peers"][i]["url"], service_.origin() + "/relay/" + others[i]);
    // This test has made no call to either peer, so there is no better state to show.
    EXPECT_EQ(status["peers"][i]["state"], "unknown");
  }
}

// A held job: the worker waits for the test before it runs the job.
class HeldJobAgent : public ManagedAgent {
 public:
  using ManagedAgent::ManagedAgent;
  // The worker may still be waiting on released_, which belongs to this class. Releasing and
  // closing here, while this part of the object still exists, keeps close() from waiting on a held
  // job and the worker from using a member that is gone.
  ~HeldJobAgent() override {
    release();
    close();
  }
  void run_job(const std::string& operation, const Json& data) override {
    // An empty stop token never reports a stop, so nothing but release() ends this wait.
    released_.wait(std::stop_token());
    ManagedAgent::run_job(operation, data);
  }
  // May be called twice, as the destructor calls it again after a test has done so.
  void release() { released_.set(); }

 private:
  OneWayEvent released_;
};

TEST_F(ManagedAgentTest, ImportingAKitChecksJobAccountServiceFormatHistoryAndKeyInThatOrder) {
  auto source = enrolled("source");
  const Json kit = source->recovery_kit();
  EXPECT_EQ(kit, Json({{"format", "zelvo-backup-managed-recovery-v1"},
                       {"key", secrets_of(profile("source"))["key"]},
                       {"account_id", config_of(profile("source"))["account_id"]},
                       {"service_origin", service_.origin()}}));
  // Changes one member in a copy, so every case differs from the good kit in a single point and
  // the kit itself stays intact for the import at the end.
  auto with = [&](const char* name, const Json& value) {
    Json changed = kit;
    changed[name] = value;
    return changed;
  };
  Json keyless = kit;
  keyless.erase("key");
  const Json plain_kit{{"format", "zelvo-backup-recovery-v1"}, {"key", kit["key"]}, {"peers", Json::array()},
                       {"contribution_bytes", 0}};

  auto fresh = open("fresh");
  // An agent that is not enrolled has no account to compare, so even a good kit is refused with
  // the request to enrol.
  EXPECT_EQ(failure_of([&] { fresh->import_recovery(kit); }),
            "InvalidInput: Enrol into the same account as this recovery kit first");
  fresh->enrol(Json{{"code", service_.code("ann@example.org")}, {"name", "Fresh"}});
  auto bobs = enrolled("bobs", "bob@example.org");

  struct Case {
    ManagedAgent* agent;
    Json kit;
    std::string expected;
  };
  const std::string same_account = "InvalidInput: Enrol into the same account as this recovery kit first";
  // Each case passes the checks before its own, which is what fixes their order. The origin is
  // compared as exact text, so a trailing slash is enough to refuse the kit. A key of the wrong
  // length and one that is not text get the same answer.
  const std::vector<Case> cases{
      // The account is checked before the format, so a plain kit is told to enrol first.
      {fresh.get(), plain_kit, same_account},
      {bobs.get(), kit, same_account},
      {fresh.get(), with("service_origin", service_.origin() + "/"), same_account},
      {fresh.get(), with("account_id", std::string(32, '0')), same_account},
      {fresh.get(), with("format", "zelvo-backup-recovery-v1"), "InvalidInput: Wrong recovery kit format"},
      {fresh.get(), keyless, "MissingField: 'key'"},
      {fresh.get(), with("key", base64_encode(Bytes(31, 'k'))), "InvalidInput: Invalid recovery key"},
      {fresh.get(), with("key", 7), "InvalidInput: Invalid recovery key"},
  };
  const auto before = profile_files(profile("fresh"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kit.dump());
    EXPECT_EQ(failure_of([&] { c.agent->import_recovery(c.kit); }), c.expected);
  }
  EXPECT_EQ(profile_files(profile("fresh")), before);
  // Only the kind of error is fixed here. The wording for text that is not base64 is left open.
  EXPECT_EQ(failure_of([&] { fresh->import_recovery(with("key", "not base64!")); }).rfind("InvalidInput: ", 0), 0u);

  fresh->import_recovery(kit);
  EXPECT_EQ(secrets_of(profile("fresh"))["key"], kit["key"]);
  // Whoever imports a kit already holds one, so the profile counts it as exported.
  EXPECT_EQ(config_of(profile("fresh"))["recovery_exported"], true);

  // A profile that knows snapshots already keeps its own vault.
  fresh->close();
  fresh.reset();
  Json state = parse_json(read_text(profile("fresh") / "state.json"));
  // One known snapshot is enough. The profile is still enrolled in the right account and the kit
  // was accepted before, so the history is the only thing left to refuse it.
  state["snapshots"] = Json::array(
      {Json{{"id", std::string(64, 'c')}, {"created", "2026-01-01T00:00:00+00:00"}, {"files", 1}, {"bytes", 1}}});
  save_json(profile("fresh") / "state.json", state);
  fresh = open("fresh");
  EXPECT_EQ(failure_of([&] { fresh->import_recovery(kit); }),
            "InvalidInput: Use a fresh profile to recover another vault");

  // While a job runs, neither enrolment nor an import starts.
  fresh->close();
  fresh.reset();
  HeldJobAgent held(profile("held"), service_.origin());
  held.enrol(Json{{"code", service_.code("ann@example.org")}, {"name", "Held"}});
  // Returns while the job is still held, so the two calls that follow meet a running job every
  // time and do not depend on timing.
  held.submit("refresh");
  EXPECT_EQ(failure_of([&] { held.import_recovery(kit); }), "InvalidInput: Wait for the current job");
  // The code is not valid and the computer is already enrolled, yet the answer is about the job,
  // so the job is checked before both.
  EXPECT_EQ(failure_of([&] { held.enrol(Json{{"code", "X"}}); }), "InvalidInput: Wait for the current job");
  held.release();
  EXPECT_TRUE(eventually([&] { return held.summary()["job"]["status"] != "running"; }));
}

// The relay workers serve only while the connection is active, and keep the last failure.
TEST_F(ManagedAgentTest, TheRelayWorkersRecordTheLastFailure) {
  auto target = enrolled("target");
  auto sender = enrolled("sender");
  target->start();
  const Json record = secrets_of(profile("sender"))["membership"];
  // The sender's agent is never started. Its stored credential is used directly, so the relay
  // accepts the caller and the target alone has to judge the proof.
  const Membership membership(record["origin"], record["device_id"], record["credential"], record["private_key"],
                              true);
  // The proof has all its members, but its signature is 64 equal bytes and was not made with the
  // sender's key.
  const Json forged{{"target", device_id_of("target")},
                    {"method", "GET"},
                    {"path", "/v1/status"},
                    {"proof", {{"device_id", device_id_of("sender")}, {"timestamp", 1}, {"nonce", std::string(48, '0')},
                               {"signature", base64_encode(Bytes(64, 's'))}}},
                    {"body", ""}};
  // The target answers once its first poll is held; until then the relay says it is absent.
  ASSERT_TRUE(eventually([&] {
    try {
      // This 403 stands inside the relay's answer and comes from the target. A refusal by the
      // relay itself arrives as HttpStatusError and only means trying again.
      return membership.call("/api/relay/request", forged, RELAY_REQUEST_TIMEOUT, RELAY_ANSWER_LIMIT)
                 .value("status", 0) == 403;
    } catch (const HttpStatusError&) {
      return false;  // absent until its first poll
    }
  }));
  // The sender can have its answer before the worker has noted the failure, so this waits for the
  // record instead of reading it once.
  EXPECT_TRUE(eventually([&] { return target->last_relay_error() == "NotAuthorised: Network request not authorised"; }))
      << target->last_relay_error();
  EXPECT_EQ(target->summary()["last_relay_error"], "NotAuthorised: Network request not authorised");

  // A real request is served and leaves the last failure as it was.
  RelayedClient client(device_id_of("target"), std::make_shared<Membership>(record["origin"], record["device_id"],
                                                                             record["credential"],
                                                                             record["private_key"], true));
  EXPECT_EQ(client.status()["id"], peer_identity(device_id_of("target")));
  // A served request must not clear the record: it tells what went wrong last, not how things
  // stand now.
  EXPECT_EQ(target->last_relay_error(), "NotAuthorised: Network request not authorised");
  target->close();
}

// An agent whose installer hand-over succeeds, as on the packaged client: it notes what it
// was given and names the version it installs.
class HandingOverAgent : public ManagedAgent {
 public:
  using ManagedAgent::ManagedAgent;
  // Counts the calls, so a test can tell one hand-over from two.
  int launches = 0;
  std::string url, device;
  Bytes key;

 protected:
  std::string launch_installer(const std::string& release_url, const Bytes& public_key,
                               const std::string& device_id) override {
    ++launches;
    url = release_url;
    key = public_key;
    device = device_id;
    // The agent records the version returned here, which is why the test expects 0.4.0 next to the
    // installing status.
    return "0.4.0";
  }
};

void expect_pending_update(const fs::path& root, const std::string& status = "verified_download_pending_installer") {
  // Has to run before an agent opens the folder, because it prepares the state.json that the agent
  // starts from. The folder may exist already.
  fs::create_directories(root);
  save_json(root / "state.json", Json{{"job", {{"status", "idle"}}},
                                      {"snapshots", Json::array()},
                                      {"next_backup_at", nullptr},
                                      {"update", {{"status", status}, {"version", "0.4.0"},
                                                  {"checked_at", "2026-01-01T00:00:00+00:00"}}},
                                      {"next_update_at", 0}});
}

TEST_F(ManagedAgentTest, AnInstallerHandOverStopsThePanelAndRefusesJobsAtOnce) {
  expect_pending_update(profile("pc"));
  HandingOverAgent agent(profile("pc"), service_.origin());
  auto control = make_control(agent);
  // Held in an optional so that the test can end the watcher at a chosen point, while the agent
  // and the panel it refers to still exist.
  std::optional<UpdateExitWatcher> watcher;
  watcher.emplace(agent, *control);
  // serve() does not return until the panel is stopped, so it runs on a thread of its own while
  // the test goes on.
  auto serving = std::async(std::launch::async, [&] { control->serve(); });

  agent.schedule_tick();
  EXPECT_TRUE(agent.update_exit().is_set());
  if (serving.wait_for(60s) != std::future_status::ready) {
    // The future comes from std::async, so its destructor waits for serve() to return. Without
    // this stop, leaving through FAIL() would hang instead of reporting.
    control->stop();
    FAIL() << "the panel went on serving";
  }
  watcher.reset();
  const Json state = parse_json(read_text(profile("pc") / "state.json"));
  EXPECT_EQ(state["update"], Json({{"status", "installing"}, {"version", "0.4.0"}}));
  EXPECT_EQ(agent.launches, 1);
  // The installer is given the id that the summary shows, also for a profile that is not enrolled.
  EXPECT_EQ(agent.device, agent.summary()["device_id"]);
  // The profile is not enrolled: a heartbeat first would have refused for that reason instead.
  EXPECT_EQ(failure_of([&] { agent.submit("backup"); }), "InvalidInput: Installing an update; please wait");
  agent.schedule_tick();
  EXPECT_EQ(agent.launches, 1) << "a second installation was launched";
}

TEST_F(ManagedAgentTest, AnInstallationIsLaunchedOnlyWhenNoJobRuns) {
  expect_pending_update(profile("held"));
  HeldJobAgent held(profile("held"), service_.origin());
  held.enrol(Json{{"code", service_.code("ann@example.org")}, {"name", "Held"}});
  held.submit("refresh");
  // With a job running the tick must leave the download as it is, so that a later tick can still
  // install it.
  held.schedule_tick();
  EXPECT_EQ(held.summary()["update"]["status"], "verified_download_pending_installer");
  EXPECT_FALSE(held.update_exit().is_set());
  held.release();
  EXPECT_TRUE(eventually([&] { return held.summary()["job"]["status"] != "running"; }));
  // On this platform the hand-over itself is refused, and that is recorded.
  held.schedule_tick();
  // This class does not replace launch_installer, so the real one answers. Its failure replaces
  // the whole update record, version included, and the exit event stays unset so that the agent
  // goes on running.
  EXPECT_EQ(held.summary()["update"],
            Json({{"status", "installation_failed"},
                  {"error", "Automatic installation requires the packaged Windows client"}}));
  EXPECT_FALSE(held.update_exit().is_set());
}

TEST_F(ManagedAgentTest, ARestartIntoTheInstalledVersionRecordsTheInstallation) {
  struct Case {
    std::string version;
    Json expected;
  };
  // The running version is 0.3.3, as the heartbeats report it. An installation of that version is
  // therefore finished, while one of 0.4.0 has not taken effect and keeps its status.
  for (const Case& c : std::vector<Case>{{"0.3.3", {{"status", "installed"}, {"version", "0.3.3"}}},
                                         {"0.4.0", {{"status", "installing"}, {"version", "0.4.0"}}}}) {
    const fs::path root = profile("pc-" + c.version);
    expect_pending_update(root);
    Json state = parse_json(read_text(root / "state.json"));
    state["update"] = Json{{"status", "installing"}, {"version", c.version}};
    save_json(root / "state.json", state);
    ManagedAgent agent(root, service_.origin());
    EXPECT_EQ(agent.summary()["update"], c.expected);
    // The result has to be on disk as soon as the agent has opened, not only in memory, or the
    // next start would read the old status.
    EXPECT_EQ(parse_json(read_text(root / "state.json"))["update"], c.expected);
  }
}

TEST(ManagedServiceChoice, AGivenOriginTheEnrolledOneOrTheBuildsDefault) {
  const std::string untrusted = "InvalidInput: Membership service requires a trusted HTTPS origin";
  const Json local_record{{"origin", "http://127.0.0.1:8470"}, {"device_id", "d"}};
  const Json remote_record{{"origin", "https://accounts.example"}, {"device_id", "d"}};
  struct Case {
    std::optional<std::string> given;
    Json record;
    std::string origin;
    bool allow_local;
    std::string failure = "";
  };
  const std::vector<Case> cases{
      {"https://accounts.example/", nullptr, "https://accounts.example", true},
      {"http://127.0.0.1:8470", nullptr, "http://127.0.0.1:8470", true},
      {"http://127.0.0.1:8470/", local_record, "http://127.0.0.1:8470", true},
      {std::nullopt, local_record, "http://127.0.0.1:8470", true},
      {std::nullopt, remote_record, "https://accounts.example", false},
      {std::nullopt, nullptr, std::string(default_service_origin()), false},
      {"http://localhost:8470", nullptr, "", false, untrusted},
      {"http://192.168.1.2", nullptr, "", false, untrusted},
      {"https://accounts.example/path", nullptr, "", false, untrusted},
      {"https://user@accounts.example", nullptr, "", false, untrusted},
      {"http://localhost:8470", local_record, "", false, untrusted},
      {"https://other.example", local_record, "", false,
       "InvalidInput: This computer is enrolled with the membership service http://127.0.0.1:8470, not with "
       "https://other.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)") + " " + c.record.dump());
    // Filled in only when the choice succeeds, so the cases that expect a failure leave the loop
    // before it is read.
    ServiceOrigin chosen;
    EXPECT_EQ(failure_of([&] { chosen = choose_service(c.given, c.record); }), c.failure.empty() ? "no error" : c.failure);
    if (!c.failure.empty()) continue;
    EXPECT_EQ(chosen.origin, c.origin);
    // Local addresses are allowed when the origin was given by hand, even an https one, or when
    // the record itself is local. A remote record or the built-in default does not allow them.
    EXPECT_EQ(chosen.allow_local, c.allow_local);
  }
  EXPECT_TRUE(std::string(default_service_origin()).starts_with("https://"));
}

}  // namespace
}  // namespace zelvo::testing
