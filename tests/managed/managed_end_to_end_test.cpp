// Managed computers end to end: real `zelvo managed` processes, each on its own profile and
// control port and none listening for peers, enrolled through their control API with codes
// from the operator's command line of the real `zelvo-service`, backing up, restoring and
// repairing through its relay over plain loopback HTTP and over HTTPS with a test CA; a
// blocked device, a restart, a service that is down, and a recovery on a new profile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "agent/persistence.h"
#include "cli/child_process.h"
#include "cli/command_line.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/openssl_handles.h"
#include "managed/managed_agent.h"
#include "managed/managed_support.h"
#include "service/service_store.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "support/tls_cert.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// The port number is cut from the text right after this prefix, so the prefix has to match the
// program's first output line exactly, including the space at its end.
constexpr char RUNNING_PREFIX[] = "Zelvo Backup local alpha is running on port ";
constexpr const char* EMAIL = "family@example.org";

// The status can be checked even when the reply carried no JSON; the body is then a null value.
struct ApiReply {
  long status = 0;
  Json body;
};

// One `zelvo managed` process, driven through its control API as the panel drives it.
class ManagedProcess {
 public:
  // Returns once the program has printed its two startup lines, so a constructed object can be
  // called at once. Port 0 leaves the choice of port to the system, which lets several computers
  // run side by side; the real number is read back from the output.
  ManagedProcess(const fs::path& profile, const std::vector<std::string>& extra) : profile_(profile) {
    std::vector<std::string> args{"managed", "--data", profile.string(), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    errors_ = create_exclusive(logs_ / "stderr");
    child_ = std::make_unique<ChildZelvo>(args, out_.write_end, errors_.fd());
    // The child holds its own write end. With this one closed, read_line meets the end of the pipe
    // if the child dies early, instead of waiting for ever.
    out_.close_write();
    const std::string running = read_line(out_.read_end);
    const std::string profile_line = read_line(out_.read_end);
    // Throws instead of recording a failure, because without a port no later call could work. The
    // child's stderr goes into the message, since it usually holds the reason.
    if (!running.starts_with(RUNNING_PREFIX)) throw std::runtime_error("not running: " + running + " " + errors());
    // stoi stops at the first character that is not a digit, so text after the port number does no
    // harm.
    port_ = static_cast<std::uint16_t>(std::stoi(running.substr(std::strlen(RUNNING_PREFIX))));
    EXPECT_EQ(profile_line, "Profile: " + fs::canonical(profile).string());
    // Read only after the startup lines, when the program has written its secrets. Every later
    // request carries this token.
    token_ = secrets_of(profile)["control_token"];
  }

  const fs::path& profile() const { return profile_; }
  std::string errors() const { return read_text(logs_ / "stderr"); }

  // Without a body this is a GET, with one a POST, so a route that takes no data still needs an
  // empty object to be posted to. Error statuses come back to the caller and are not turned into
  // failures here.
  ApiReply api(const std::string& path, const std::optional<Json>& body = std::nullopt) const {
    HttpClientOptions options;
    options.timeout = 60s;
    const HttpClient client(options);
    HttpExchange exchange;
    exchange.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    exchange.headers = {{"Authorization", "Bearer " + token_}};
    const std::string text = body ? write_json(*body, JsonForm::wire) : "";
    if (body) {
      exchange.method = "POST";
      exchange.headers.push_back({"Content-Type", "application/json"});
      exchange.body = text;
    }
    const HttpReply reply = client.send(exchange);
    ApiReply result{reply.status, Json()};
    // A reply that is not JSON leaves the body null, so the caller's comparison fails and shows
    // the status, where an exception would hide it.
    try {
      result.body = parse_json(reply.body);
    } catch (const InvalidInput&) {
    }
    return result;
  }
  Json status() const { return api("/api/status").body; }

  // POSTs and expects the request to be taken.
  void accepted(const std::string& path, const Json& body = Json::object()) const {
    const ApiReply reply = api(path, body);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body.dump();
    EXPECT_EQ(reply.body, Json({{"accepted", true}})) << path;
  }

  // Polls the status until the condition holds; bounded so that a fault fails the test.
  Json wait_for(const std::function<bool(const Json&)>& condition, std::chrono::seconds limit = 120s) const {
    // The condition is tested before the deadline, so a state reached late still counts. On a
    // timeout the failure is recorded but not thrown: the last status is returned and the caller
    // goes on with it.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const Json status = this->status();
      if (condition(status)) return status;
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "condition not reached; status: " << status.dump() << "\nerrors: " << errors();
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Submits the job and returns its record once it has ended.
  Json job(const std::string& operation, const Json& data = Json::object()) const {
    // Relies on the job record already belonging to this job when the POST is answered; otherwise
    // the wait could return the ended record of the job before it. A failed job is returned too,
    // so callers check the status themselves.
    accepted("/api/" + operation, data);
    return wait_for([](const Json& s) { return s["job"]["status"] != "running"; })["job"];
  }

  // Ctrl+C, and the exit status.
  int interrupt_and_wait() {
    // Can be called once, as the child is gone afterwards. The profile path and the collected
    // errors stay readable, and the profile is free for another process.
    child_->interrupt();
    const int status = child_->wait().exit_code;
    child_.reset();
    return status;
  }

 private:
  // The order of the members matters: logs_ must exist before the stderr file is created in it,
  // and child_ comes after the folder, file and pipe it uses, so it is destroyed before them.
  fs::path profile_;
  TempDir logs_;
  File errors_;
  Pipe out_;
  std::unique_ptr<ChildZelvo> child_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Derives the public half from the stored private key, so that it can be compared with the key the
// service registered. A key of the wrong length gives no handle, which records a failure and
// returns an empty string.
std::string public_key_of(const std::string& private_key_base64) {
  const Bytes raw = base64_decode(private_key_base64);
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  Bytes public_key(32, '\0');
  std::size_t length = public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()), &length) != 1) {
    ADD_FAILURE() << "not an Ed25519 private key";
    return "";
  }
  return base64_encode(public_key);
}

// Every regular file under the folder, by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
  // Keys are relative, such as letters/note.txt, so two trees in different places compare equal
  // when names and bytes match. Folders themselves are not recorded, so an empty one makes no
  // difference.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_text(entry.path());
  }
  return files;
}

// The names in one kind folder of the account's store on a profile's managed storage.
std::set<std::string> held(const fs::path& profile, const std::string& account, const std::string& kind) {
  std::set<std::string> names;
  const fs::path folder = profile / "managed-storage" / account / kind;
  // A computer that has never been given a copy of this kind may have no such folder; that counts
  // as holding nothing, not as an error.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The parameter chooses the transport: true for HTTPS, false for plain HTTP. Each test gets its
// own service with one account, and all its computers join that account.
class ManagedEndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  ManagedEndToEnd() {
    if (over_tls()) {
      tls_ = write_tls_identity(make_tls_identity(), folder_.path());
      // OpenSSL takes its default trusted certificates from the file named by SSL_CERT_FILE, so
      // the variable is set before the service or any computer starts.
      trust_.emplace(std::map<std::string, std::optional<std::string>>{{"SSL_CERT_FILE", tls_->cert.string()}});
    }
    service_ = std::make_unique<ServiceProcess>(ServiceProcessOptions{.tls = tls_});
    account_ = service_->create_account(EMAIL);
  }

  bool over_tls() const { return GetParam(); }

  // A new managed process on its own profile, enrolled through its panel with a fresh code.
  ManagedProcess& enrolled_computer(int number) {
    // The number names both the profile folder and the device, so each number may be used once per
    // test.
    const fs::path profile = folder_ / ("computer-" + std::to_string(number));
    // Held by pointer so that the references and raw pointers given to tests stay valid when the
    // vector grows.
    computers_.push_back(std::make_unique<ManagedProcess>(profile, std::vector<std::string>{"--service", service_->origin()}));
    ManagedProcess& computer = *computers_.back();
    computer.accepted("/api/enrol", Json{{"code", service_->code(EMAIL)}, {"name", "Computer " + std::to_string(number)}});
    return computer;
  }

  // Every stored member of one enrolment, checked against what the service keeps.
  void expect_enrolment_records(const ManagedProcess& computer, const std::string& name) {
    SCOPED_TRACE(name);
    const Json membership = secrets_of(computer.profile())["membership"];
    std::vector<std::string> members;
    for (auto it = membership.begin(); it != membership.end(); ++it) members.push_back(it.key());
    // Compared as a list, so a missing member, an extra one or a changed order all fail.
    EXPECT_EQ(members, (std::vector<std::string>{"origin", "device_id", "credential", "private_key"}));
    EXPECT_EQ(membership["origin"], service_->origin());
    const std::string device_id = membership["device_id"];
    // regex_match has to cover the whole string: exactly 32 lowercase hex digits and nothing
    // around them.
    EXPECT_TRUE(std::regex_match(device_id, std::regex("[0-9a-f]{32}")));
    const auto device = service_->store()->find_device(device_id);
    // Guards the dereferences below. A fatal assertion in a helper ends only the helper, so the
    // test itself goes on.
    ASSERT_TRUE(device);
    EXPECT_EQ(device->account_id, account_);
    EXPECT_EQ(device->name, name);
    EXPECT_EQ(device->public_key, public_key_of(membership["private_key"]));
    // The service looks a device up by the SHA-256 of its credential, not by the credential
    // itself; this second way in must lead to the same device as the id.
    const auto by_credential = service_->store()->device_by_credential(sha256_hex(membership["credential"].get<std::string>()));
    ASSERT_TRUE(by_credential);
    EXPECT_EQ(by_credential->id, device_id);

    const Json config = config_of(computer.profile());
    EXPECT_EQ(config["account_id"], account_);
    EXPECT_EQ(config["device_name"], name);
    EXPECT_EQ(config["peer_port"], 0) << "a managed computer listens for no peer";

    const Json status = computer.status();
    EXPECT_EQ(status["mode"], "Managed encrypted relay");
    // The status shows the id in its peer_identity form, not as it is stored in the membership.
    EXPECT_EQ(status["device_id"], peer_identity(device_id));
    EXPECT_EQ(status["membership"]["status"], "active");
    EXPECT_EQ(status["membership"]["message"], "Connected to your Zelvo Backup account.");
    EXPECT_TRUE(status["membership"].contains("checked_at"));
    EXPECT_EQ(status["account_url"], service_->origin());
    EXPECT_EQ(status["account_id"], account_);
    EXPECT_EQ(status["enrolled"], true);
    EXPECT_EQ(status["device_name"], name);
  }

  // A computer's relay workers poll from their first heartbeat on; until a target has polled,
  // the relay counts it absent. History refreshes until every peer has answered through it.
  void wait_until_peers_answer(const ManagedProcess& owner, std::size_t count) const {
    owner.wait_for([&](const Json& status) {
      // The count is tested first because all_of is true for an empty list. Success also needs the
      // last refresh to have ended, so the caller's next job does not meet one still running.
      if (status["peer_count"] == count && status["job"]["status"] != "running") {
        const Json& peers = status["peers"];
        if (std::all_of(peers.begin(), peers.end(), [](const Json& p) { return p["state"] == "online"; })) return true;
      }
      // A new refresh is posted only when none is running; each one asks the peers again, and the
      // next poll looks at the result.
      if (status["job"]["status"] != "running") owner.accepted("/api/refresh");
      return false;
    });
  }

  std::string device_id_of(const ManagedProcess& computer) const {
    // Read from the stored secrets, because the status gives the id in another form than the one
    // the service and the peer list use.
    return secrets_of(computer.profile())["membership"]["device_id"];
  }

  // How many of the computers hold each id of the kind.
  std::map<std::string, int> copies(const std::vector<ManagedProcess*>& peers, const std::string& kind) const {
    // An id that no computer holds is missing from the map, not listed with 0.
    std::map<std::string, int> count;
    for (const ManagedProcess* peer : peers) {
      for (const std::string& id : held(peer->profile(), account_, kind)) ++count[id];
    }
    return count;
  }

  // Three files with different edges: 3145745 random bytes, a size just past a whole number of
  // MiB; a short text in a subfolder; and an empty file. The backup is expected to count all
  // three.
  fs::path make_source() const {
    const fs::path source = folder_ / "Documents";
    fs::create_directories(source / "letters");
    write_text(source / "photo.raw", random_bytes(3 * MiB + 17));
    write_text(source / "letters" / "note.txt", "Dear peers, keep this safe.\n");
    write_text(source / "empty.txt", "");
    return source;
  }

  // Members are destroyed in reverse: first the computers, then the service, then the trust
  // setting, and last the folder that holds the profiles and certificates.
  TempDir folder_;
  std::optional<TlsFiles> tls_;
  std::optional<ScopedEnv> trust_;
  std::unique_ptr<ServiceProcess> service_;
  std::string account_;
  std::vector<std::unique_ptr<ManagedProcess>> computers_;
};

// Each stage builds on the one before: the snapshot from the single backup is restored, loses a
// copy, is repaired, and is at last restored on a sixth computer.
TEST_P(ManagedEndToEnd, FiveComputersBackUpRestoreRepairAndRecoverThroughTheRelay) {
  std::vector<ManagedProcess*> computers;
  for (int n = 1; n <= 5; ++n) computers.push_back(&enrolled_computer(n));
  expect_enrolment_records(*computers[0], "Computer 1");
  expect_enrolment_records(*computers[1], "Computer 2");
  ManagedProcess& owner = *computers[0];
  const std::vector<ManagedProcess*> peers(computers.begin() + 1, computers.end());

  wait_until_peers_answer(owner, 4);
  const fs::path source = make_source();
  owner.accepted("/api/settings", Json{{"folders", Json::array({source.string()})}});
  owner.accepted("/api/confirm-recovery");
  const Json backup = owner.job("backup");
  ASSERT_EQ(backup["status"], "completed") << backup.dump();
  EXPECT_EQ(backup["result"]["files"], 3);
  const std::string snapshot = backup["result"]["snapshot"];

  // The owner's peers are the four others, as relay descriptors in the service's order.
  std::vector<std::string> others;
  for (const ManagedProcess* peer : peers) others.push_back(device_id_of(*peer));
  // Ids are not handed out in enrolment order, so they are sorted before the comparison with the
  // stored list.
  std::sort(others.begin(), others.end());
  Json descriptors = Json::array();
  for (const std::string& id : others) descriptors.push_back(Json{{"device_id", id}, {"protocol", "relay-v1"}});
  EXPECT_EQ(secrets_of(owner.profile())["peers"], descriptors);

  // Every object and the manifest are on exactly three of the four peers; none on the owner.
  const auto objects = copies(peers, "objects");
  ASSERT_FALSE(objects.empty());
  // With three copies on four peers, each object is missing from exactly one of them, so losing
  // any one peer leaves at least two copies.
  for (const auto& [id, count] : objects) EXPECT_EQ(count, 3) << id;
  EXPECT_EQ(copies(peers, "snapshots"), (std::map<std::string, int>{{snapshot, 3}}));
  EXPECT_TRUE(held(owner.profile(), account_, "objects").empty());

  const fs::path restored = folder_ / "Restored";
  const Json restore = owner.job("restore", Json{{"snapshot", snapshot}, {"destination", restored.string()}});
  ASSERT_EQ(restore["status"], "completed") << restore.dump();
  // The only configured folder comes back as 1-Documents under the destination.
  EXPECT_EQ(tree(restored / ("1-" + source.filename().string())), tree(source));

  // A lost copy is found and rebuilt.
  const std::string lost = objects.begin()->first;
  ManagedProcess* holder = nullptr;
  for (ManagedProcess* peer : peers) {
    // Takes the first peer that has the object. Just one of the three copies is deleted, straight
    // from its disk and without telling the running process.
    if (holder == nullptr && held(peer->profile(), account_, "objects").contains(lost)) holder = peer;
  }
  ASSERT_NE(holder, nullptr);
  fs::remove(holder->profile() / "managed-storage" / account_ / "objects" / lost);
  const Json checked = owner.job("verify", Json{{"snapshot", snapshot}});
  ASSERT_EQ(checked["status"], "completed") << checked.dump();
  // The minimum is taken over the whole snapshot, so one object down from 3 copies to 2 sets the
  // result although the others are complete.
  EXPECT_EQ(checked["result"]["minimum_copies"], 2);
  EXPECT_EQ(checked["result"]["fully_replicated_now"], false);
  EXPECT_EQ(copies(peers, "objects")[lost], 2) << "a check without repair wrote to a peer";
  const Json repaired = owner.job("verify", Json{{"snapshot", snapshot}, {"repair", true}});
  ASSERT_EQ(repaired["status"], "completed") << repaired.dump();
  // Counted on the disks, not taken from the report. The new copy may be on the same peer or on
  // the fourth one; only the number matters.
  EXPECT_EQ(copies(peers, "objects")[lost], 3);
  EXPECT_EQ(owner.job("verify", Json{{"snapshot", snapshot}})["result"]["minimum_copies"], 3);

  // The managed kit names the account and the service; a new computer of the account gets
  // the history back with it.
  const ApiReply kit = owner.api("/api/recovery-kit", Json::object());
  ASSERT_EQ(kit.status, 200);
  EXPECT_EQ(kit.body, Json({{"format", "zelvo-backup-managed-recovery-v1"},
                            {"key", secrets_of(owner.profile())["key"]},
                            {"account_id", account_},
                            {"service_origin", service_->origin()}}));
  ManagedProcess& replacement = enrolled_computer(6);
  // The replacement has already enrolled as a device of its own, with its own credential; the kit
  // adds the key of the first computer.
  replacement.accepted("/api/import-recovery", kit.body);
  // The import alone sets this; confirm-recovery is not called on the replacement.
  EXPECT_EQ(config_of(replacement.profile())["recovery_exported"], true);
  // The history is read from the status only after this job has ended, since the refresh is what
  // brings the snapshot list over from the peers.
  ASSERT_EQ(replacement.job("refresh")["status"], "completed");
  const Json history = replacement.status()["snapshots"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], snapshot);
  const fs::path recovered = folder_ / "Recovered";
  ASSERT_EQ(replacement.job("restore", Json{{"snapshot", snapshot}, {"destination", recovered.string()}})["status"],
            "completed");
  EXPECT_EQ(tree(recovered / ("1-" + source.filename().string())), tree(source));
}

INSTANTIATE_TEST_SUITE_P(Transports, ManagedEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// A class of its own gives this test a separate suite, so it can share the fixture and still be
// run with other parameters.
class ManagedLifecycle : public ManagedEndToEnd {};

TEST_P(ManagedLifecycle, ARestartResumesABlockedDeviceIsLeftOutAndADownServicePausesBackups) {
  std::vector<ManagedProcess*> computers;
  for (int n = 1; n <= 5; ++n) computers.push_back(&enrolled_computer(n));
  ManagedProcess& owner = *computers[0];
  wait_until_peers_answer(owner, 4);
  const fs::path source = make_source();
  owner.accepted("/api/settings", Json{{"folders", Json::array({source.string()})}});
  owner.accepted("/api/confirm-recovery");
  ASSERT_EQ(owner.job("backup")["status"], "completed");
  const std::vector<ManagedProcess*> first_peers(computers.begin() + 1, computers.end());
  // Kept so that objects added by the second backup can be told apart from these.
  const auto first_objects = copies(first_peers, "objects");

  // A restart of an enrolled profile, without --service, carries on as the same device.
  const Json membership_before = secrets_of(computers[1]->profile())["membership"];
  // The first process must have ended before another opens the same profile.
  EXPECT_EQ(computers[1]->interrupt_and_wait(), 0);
  const fs::path restarted_profile = computers[1]->profile();
  // The old entry stays in the list, but its process is gone; from here on only the new object may
  // be called.
  computers_.push_back(std::make_unique<ManagedProcess>(restarted_profile, std::vector<std::string>{}));
  ManagedProcess& restarted = *computers_.back();
  restarted.wait_for([](const Json& s) { return s["membership"]["status"] == "active"; });
  EXPECT_EQ(secrets_of(restarted_profile)["membership"], membership_before);
  EXPECT_EQ(restarted.status()["enrolled"], true);

  // A device blocked by the operator learns it at its next heartbeat and refuses jobs.
  ManagedProcess& blocked = *computers[4];
  service_->command({"device", "block", device_id_of(blocked)});
  // Called through api and not job, because the request is refused at once and there is no job to
  // wait for.
  const ApiReply refused = blocked.api("/api/refresh", Json::object());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, Json({{"error", "Account/device access is blocked."}}));
  EXPECT_EQ(blocked.status()["membership"]["status"], "blocked");
  // Taken after the block, as the baseline that the second backup must leave unchanged.
  const std::set<std::string> blocked_held = held(blocked.profile(), account_, "objects");

  // The owner's next backup places its new copies on the three others, the restarted one too.
  wait_until_peers_answer(owner, 3);
  write_text(source / "letters" / "second.txt", random_bytes(1500000));
  const Json second = owner.job("backup");
  ASSERT_EQ(second["status"], "completed") << second.dump();
  EXPECT_EQ(owner.status()["peer_count"], 3);
  EXPECT_EQ(held(blocked.profile(), account_, "objects"), blocked_held) << "a blocked device was given copies";
  const std::vector<ManagedProcess*> remaining{&restarted, computers[2], computers[3]};
  int new_objects = 0;
  for (const auto& [id, count] : copies(remaining, "objects")) {
    // Older objects may have a copy on the blocked device. One held by computers 2, 3 and 5 shows
    // only two copies here, so just the new ones must have three.
    if (first_objects.contains(id)) continue;
    ++new_objects;
    EXPECT_EQ(count, 3) << id;
  }
  // Without this the loop would also pass if the backup had stored nothing new.
  EXPECT_GT(new_objects, 0);

  // The panel asks for an update check through the state; the managed agent offers the route.
  owner.accepted("/api/check-update");
  EXPECT_EQ(parse_json(read_text(owner.profile() / "state.json"))["next_update_at"], 0);

  // A service that is down pauses backups.
  service_->stop();
  const ApiReply paused = owner.api("/api/backup", Json::object());
  EXPECT_EQ(paused.status, 400);
  EXPECT_EQ(paused.body, Json({{"error", "Account server unavailable; backups are paused."}}));
  EXPECT_EQ(owner.status()["membership"]["status"], "offline");
  // The record is still that of a job that ended earlier; the refusal comes before a new one is
  // started.
  EXPECT_EQ(owner.status()["job"]["status"], "completed") << "the refused job left a trace";
  EXPECT_EQ(owner.interrupt_and_wait(), 0) << owner.errors();
}

INSTANTIATE_TEST_SUITE_P(PlainLoopback, ManagedLifecycle, ::testing::Values(false));

// The service a run names is checked before anything else, and must be the enrolled one.
TEST(ManagedCommand, TheServiceOptionIsCheckedBeforeTheProfileIsTouched) {
  TempDir folder;
  // Each origin fails in its own way: plain HTTP to an outside host, plain HTTP to localhost by
  // name, a path, another scheme, a user part, and no scheme at all.
  for (const char* origin : {"http://example.org", "http://localhost:8470", "https://h.example/path",
                                    "ftp://127.0.0.1:21", "https://user@h.example", "127.0.0.1:8470"}) {
    SCOPED_TRACE(origin);
    const ProcessResult result = run_zelvo({"managed", "--data", (folder / "new").string(), "--service", origin});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Zelvo Backup: Membership service requires a trusted HTTPS origin\n");
    EXPECT_EQ(result.out, "");
    // A missing folder shows that the origin was refused before the profile was created.
    EXPECT_FALSE(fs::exists(folder / "new"));
  }

  ServiceProcess service;
  service.create_account(EMAIL);
  const fs::path profile = folder / "enrolled";
  {
    // The block ends the agent before the command line opens the same profile. The origin is given
    // with a slash at its end to show that the stored form drops it.
    ManagedAgent agent(profile, service.origin() + "/");
    agent.enrol(Json{{"code", service.code(EMAIL)}, {"name", "Laptop"}});
  }
  EXPECT_EQ(secrets_of(profile)["membership"]["origin"], service.origin()) << "kept without its trailing /";
  // Looks at the files directly in the profile, not at those in subfolders.
  std::map<std::string, std::string> before;
  for (const auto& entry : fs::directory_iterator(profile)) {
    if (entry.is_regular_file()) before[entry.path().filename().string()] = read_text(entry.path());
  }
  // This origin is well formed, so it passes the first check and is refused only by comparison
  // with the stored one.
  const ProcessResult other = run_zelvo({"managed", "--data", profile.string(), "--service", "https://other.example"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, "Zelvo Backup: This computer is enrolled with the membership service " + service.origin() +
                           ", not with https://other.example\n");
  std::map<std::string, std::string> after;
  for (const auto& entry : fs::directory_iterator(profile)) {
    if (entry.is_regular_file()) after[entry.path().filename().string()] = read_text(entry.path());
  }
  // No file was added, removed or changed by the refused run.
  EXPECT_EQ(after, before);
}

TEST(ManagedCommand, OnlyTheManagedSubcommandTakesAService) {
  // An empty environment keeps variables of the test run from affecting the parser.
  const Environment none{};
  // The shortened --ser is accepted for --service.
  const auto parsed = parse_command_line({"managed", "--ser", "https://accounts.example", "--data", "p"}, none);
  const auto* command = std::get_if<Command>(&parsed);
  ASSERT_NE(command, nullptr);
  const auto* runner = std::get_if<RunnerCommand>(command);
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->mode, RunnerMode::managed);
  EXPECT_EQ(runner->service, "https://accounts.example");
  const auto plain = parse_command_line({"managed"}, none);
  // Without the option the service is absent, not an empty string. std::get throws if the parser
  // returned anything else, which fails the test.
  EXPECT_EQ(std::get<RunnerCommand>(std::get<Command>(plain)).service, std::nullopt);
  for (const char* subcommand : {"agent", "lab"}) {
    const auto refused = parse_command_line({subcommand, "--service", "https://accounts.example"}, none);
    EXPECT_TRUE(std::holds_alternative<UsageError>(refused)) << subcommand;
  }
}

}  // namespace
}  // namespace zelvo::testing
