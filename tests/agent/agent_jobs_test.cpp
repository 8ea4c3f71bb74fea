/*
 * Checks how the agent runs, records, refuses and stops jobs, and how it locks its profile, using
 * real peers and a real profile folder. Most tests prepare a ReadyAgent, submit a job, poll with
 * wait_for_job and compare the record with summary() or the saved state.json. Two subclasses step
 * into the agent's virtual operations to hold a worker back, inject refusals or stage a race for
 * the lock. The last tests start the agent in a child process, which reports through one line of
 * output and its exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <latch>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_fixture.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "peer/store.h"
#include "support/examine.h"
#include "support/vault_support.h"

namespace zelvo {
namespace {

using testing::ReadyAgent;
using testing::TempDir;
using testing::failure_of;
using testing::member_names;
using testing::profile_files;
using testing::read_text;
using testing::wait_for_job;

// The same text is expected after a close in mid-backup, recorded as failed, and after a killed
// process, recorded as interrupted.
constexpr char STOPPED[] = "Agent stopped during this job; retry or verify before trusting it";

// A variant that overrides some operations, to show the agent reaches them through the object.
class ProbeAgent : public Agent {
 public:
  using Agent::Agent;
  // Closing here, and not just in the base destructor, ends the worker while the overrides and the
  // members they use still exist.
  ~ProbeAgent() override { close(); }

  Vault vault() override {
    // Stays in force for every later call until the optional is cleared.
    if (vault_refusal) throw PeerError(*vault_refusal);
    return Agent::vault();
  }
  Json recovery_kit() override {
    if (kit_refusal) throw InvalidInput(*kit_refusal);
    return Agent::recovery_kit();
  }
  void submit(const std::string& operation, const Json& data) override {
    // Counted before the call is passed on, so refused submissions count too; the blocked-schedule
    // test depends on that.
    ++submits;
    Agent::submit(operation, data);
  }
  void run_job(const std::string& operation, const Json& data) override {
    // Blocks the worker and not the submitter, so the job stays "running" until count_down. A
    // latch does not close again, so later jobs pass straight through even with hold still true.
    if (hold) release.wait();
    Agent::run_job(operation, data);
  }

  std::optional<std::string> vault_refusal;
  std::optional<std::string> kit_refusal;
  std::atomic<int> submits{0};
  bool hold = false;
  std::latch release{1};
};

// A variant whose worker, like the managed agent's, still needs the agent lock after the job's
// outcome is recorded: it waits until the next job has been submitted, then takes the lock.
class ReportingAgent : public Agent {
 public:
  using Agent::Agent;
  ~ReportingAgent() override { close(); }

  void run_job(const std::string& operation, const Json& data) override {
    Agent::run_job(operation, data);
    // Only the first refresh goes on from here. Without the exchange, the second job would wait
    // for a third that the test never submits.
    if (operation != "refresh" || reported.exchange(true)) return;
    // The start time tells one job from the next. Once it changes, the second submit is under way,
    // and taking the lock then shows whether that submit holds it while waiting for this worker.
    const std::string first = summary()["job"]["started"];
    while (summary()["job"]["started"] == first) std::this_thread::yield();
    std::lock_guard guard(agent_lock());
  }

  std::atomic<bool> reported{false};
};

TEST(AgentJobs, ANewJobDoesNotWaitUnderTheLockForTheLastWorkersFinalSteps) {
  ReadyAgent ready;
  ReportingAgent agent(ready.profile);
  ready.prepare(agent);
  agent.submit("refresh", Json());
  EXPECT_EQ(wait_for_job(agent)["status"], "completed");
  // Submitted from another thread so that this one can notice a deadlock after 60 seconds.
  auto second = std::async(std::launch::async, [&] { agent.submit("refresh", Json()); });
  if (second.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Both threads wait for each other for ever; nothing can end this process cleanly.
    ADD_FAILURE() << "submit and the previous worker deadlocked";
    // _Exit flushes no streams, so the failure message must be pushed out first. An ordinary
    // return would hang, because the destructor of a future from std::async waits for its thread.
    std::fflush(stdout);
    std::_Exit(1);
  }
  // Rethrows here anything the second submit threw.
  second.get();
  EXPECT_EQ(wait_for_job(agent)["status"], "completed");
}

std::int64_t stored_on_peers(const testing::PeerFixture& peers) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) total += peers.store(i).used();
  return total;
}

// Bounded wait until the peers hold something: a backup is under way.
bool wait_for_stored_objects(const testing::PeerFixture& peers) {
  // 6000 polls of 5 ms allow at least 30 seconds.
  for (int i = 0; i < 6000; ++i) {
    if (stored_on_peers(peers) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(AgentJobs, BackupRestoreVerifyAndRefreshEndToEnd) {
  ReadyAgent ready;
  auto agent = ready.open();
  ready.prepare(*agent);

  double before = epoch_seconds();
  agent->submit("backup");
  Json job = wait_for_job(*agent);
  ASSERT_EQ(job["status"], "completed") << job.dump();
  // The order of the members is compared as well as their names.
  EXPECT_EQ(member_names(job),
            (std::vector<std::string>{"operation", "status", "started", "finished", "result"}));
  EXPECT_EQ(job["operation"], "backup");
  EXPECT_EQ(member_names(job["result"]), (std::vector<std::string>{"snapshot", "files", "bytes"}));
  EXPECT_EQ(job["result"]["files"], 2);
  // The five bytes of "alpha" in a.txt plus the random file b.bin.
  EXPECT_EQ(job["result"]["bytes"], 5 + 3 * MiB + 17);
  Json status = agent->summary();
  ASSERT_EQ(status["snapshots"].size(), 1u);
  EXPECT_EQ(member_names(status["snapshots"][0]),
            (std::vector<std::string>{"id", "created", "files", "bytes"}));
  EXPECT_EQ(status["snapshots"][0]["id"], job["result"]["snapshot"]);
  // The next backup falls a day later. The clock was read before submitting, so the job's own
  // duration must fit into the tolerance of five seconds.
  EXPECT_NEAR(status["next_backup_at"].get<double>(), before + 24 * 3600, 5);
  // The record on disk must match the one in memory.
  EXPECT_EQ(parse_json(read_text(ready.profile / "state.json"))["job"], job);
  const std::string snapshot = job["result"]["snapshot"];

  const fs::path destination = ready.folder / "restored";
  agent->submit("restore", Json{{"snapshot", snapshot}, {"destination", destination.string()}});
  job = wait_for_job(*agent);
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["result"]["files"], 2);
  EXPECT_EQ(job["result"]["destination"], destination.string());
  // Each backed-up folder comes back under its numbered label.
  EXPECT_TRUE(testing::describe_tree(destination / "1-source") ==
              testing::describe_tree(ready.source));

  // One copy of one chunk goes missing; only a repair that is exactly true brings it back.
  const fs::path objects = ready.peers.store(0).root() / "objects";
  ASSERT_FALSE(fs::is_empty(objects));
  fs::remove(fs::directory_iterator(objects)->path());
  // The order matters: the string "true" must leave the gap, so the first pass expects false, and
  // the boolean then fills it, so the second expects true. The other way round, the string would
  // meet a vault already repaired and prove nothing.
  for (const Json& repair : {Json("true"), Json(true)}) {
    agent->submit("verify", Json{{"snapshot", snapshot}, {"repair", repair}});
    job = wait_for_job(*agent);
    ASSERT_EQ(job["status"], "completed") << job.dump();
    EXPECT_EQ(job["result"]["snapshot"], snapshot);
    EXPECT_EQ(job["result"]["fully_replicated_now"], repair.is_boolean());
  }

  before = epoch_seconds();
  agent->submit("refresh");
  job = wait_for_job(*agent);
  EXPECT_EQ(job["result"], (Json{{"message", "Snapshot history refreshed"}}));
  EXPECT_EQ(agent->summary()["snapshots"], status["snapshots"]);
  // A completed refresh also sets the next backup a day ahead.
  EXPECT_NEAR(agent->summary()["next_backup_at"].get<double>(), before + 24 * 3600, 5);

  // A restore without a snapshot is accepted, then fails naming the member.
  before = epoch_seconds();
  agent->submit("restore", Json{{"destination", (ready.folder / "other").string()}});
  job = wait_for_job(*agent);
  // A failed job carries "error" in the place of "result".
  EXPECT_EQ(member_names(job),
            (std::vector<std::string>{"operation", "status", "started", "finished", "error"}));
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error"], "'snapshot'");
  // After a failure the next attempt is due in 300 seconds instead of a day.
  EXPECT_NEAR(agent->summary()["next_backup_at"].get<double>(), before + 300, 5);
  EXPECT_EQ(agent->summary()["snapshots"], status["snapshots"]);
  agent->close();
}

TEST(AgentJobs, ABackupResultListsWhatTheVaultLeftOut) {
  ReadyAgent ready;
  const fs::path links = ready.source / "links";
  fs::create_directories(links);
  // One link more than MAX_SKIPPED_LISTED, so the list stops at 1000 while skipped_count still
  // says 1001. With fewer links that count would be absent.
  for (int i = 0; i < 1001; ++i) {
    fs::create_symlink(ready.source / "a.txt", links / std::to_string(i));
  }
  auto agent = ready.open();
  ready.prepare(*agent);
  agent->submit("backup");
  const Json job = wait_for_job(*agent);
  // The record may list a thousand paths, so the failure message is cut short.
  ASSERT_EQ(job["status"], "completed") << job.dump().substr(0, 2000);
  const Json& result = job["result"];
  ASSERT_EQ(member_names(result),
            (std::vector<std::string>{"snapshot", "files", "bytes", "skipped", "skipped_count"}));
  EXPECT_EQ(result["files"], 2);
  ASSERT_EQ(result["skipped"].size(), 1000u);
  EXPECT_EQ(result["skipped_count"], 1001);
  const Json& first = result["skipped"][0];
  EXPECT_EQ(member_names(first), (std::vector<std::string>{"path", "reason"}));
  // Only the parent folder is compared, so the test does not depend on which link is walked first.
  // The expected folder is made canonical, as the temporary path may itself contain links.
  EXPECT_EQ(fs::path(first["path"].get<std::string>()).parent_path(), fs::canonical(links));
  EXPECT_EQ(first["reason"], "Links and Windows junctions are not supported");
  EXPECT_EQ(parse_json(read_text(ready.profile / "state.json"))["job"], job);
}

TEST(AgentJobs, AFirstBackupWithoutAStorageContributionFailsSayingSo) {
  ReadyAgent ready;
  auto agent = ready.open();
  agent->configure_peers(ready.peers.descriptors());
  // The same steps as ReadyAgent::prepare, but without allocation_percent. The submission is
  // accepted, and the refusal shows up in the job's record.
  agent->settings(Json{{"folders", Json::array({ready.source.string()})}});
  agent->confirm_recovery();
  agent->submit("backup");
  const Json job = wait_for_job(*agent);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error"], "Set a storage contribution before the first backup");
  EXPECT_TRUE(agent->summary()["snapshots"].empty());
}

TEST(AgentJobs, RefusedSubmissionsChangeNothing) {
  ReadyAgent ready;
  auto agent = ready.open();
  agent->configure_peers(ready.peers.descriptors());
  struct Refusal {
    std::string operation;
    Json data;
    std::string message;
  };
  const std::string outside = "Restore outside the agent profile and selected backup folders";
  const std::string absolute = "Choose an absolute restore destination";
  const std::vector<Refusal> before_kit{
      {"erase", Json(), "Unknown operation"},
      {"backup", Json(), "Select a backup folder first"},
  };
  const std::vector<Refusal> after_kit{
      {"backup", Json(), "Download and confirm your recovery kit first"},
  };
  auto check = [&](const std::vector<Refusal>& refusals) {
    // Taken anew for each group, since the settings and peer calls between groups change the
    // files. Every refusal is then held against this state.
    const auto files = profile_files(ready.profile);
    for (const Refusal& refusal : refusals) {
      SCOPED_TRACE(refusal.operation + " " + refusal.data.dump());
      EXPECT_EQ(failure_of([&] { agent->submit(refusal.operation, refusal.data); }),
                "InvalidInput: " + refusal.message);
      EXPECT_EQ(profile_files(ready.profile), files);
    }
  };
  // With the kit confirmed, the missing folder is the only thing that stops the backup in the
  // first group.
  agent->confirm_recovery();
  check(before_kit);
  agent->settings(Json{{"folders", Json::array({ready.source.string()})}});
  agent->configure_peers(ready.peers.descriptors());  // the kit is no longer confirmed
  check(after_kit);
  agent->confirm_recovery();
  auto restore_to = [](const fs::path& where) { return Json{{"destination", where.string()}}; };
  // A relative, absent or non-string destination gets one message. The last case is the folder
  // that contains both the profile and the source: a parent of a protected folder is refused just
  // like a place inside it.
  check({
      {"restore", Json{{"destination", "relative/place"}}, absolute},
      {"restore", Json::object(), absolute},
      {"restore", Json{{"destination", 7}}, absolute},
      {"restore", restore_to(ready.source / "inside"), outside},
      {"restore", restore_to(ready.source), outside},
      {"restore", restore_to(ready.profile / "restored"), outside},
      {"restore", restore_to(ready.folder.path()), outside},
  });
  // A name that merely begins with the backup folder's name is not inside it.
  agent->submit("restore", restore_to(ready.folder / "source-copy"));
  // Being accepted is what counts here; the job then fails because no snapshot was named.
  EXPECT_EQ(wait_for_job(*agent)["status"], "failed");
  agent->close();
  // A closed agent answers with the same message as a busy one.
  EXPECT_EQ(failure_of([&] { agent->submit("refresh"); }),
            "InvalidInput: Another job is running or the agent is stopping");
}

TEST(AgentJobs, AVariantsOverridesAreReachedThroughTheObject) {
  ReadyAgent ready;
  ProbeAgent agent(ready.profile);
  ready.prepare(agent);

  // Set before submitting, because the worker reads this plain bool without a lock.
  agent.hold = true;
  agent.submit("refresh", Json());
  // The worker is held at the latch, so the three refusals below cannot race with the end of the
  // job.
  EXPECT_EQ(agent.summary()["job"]["status"], "running");
  EXPECT_EQ(failure_of([&] { agent.submit("backup", Json()); }),
            "InvalidInput: Another job is running or the agent is stopping");
  EXPECT_EQ(failure_of([&] { agent.settings(Json::object()); }),
            "InvalidInput: Wait for the active job to finish");
  EXPECT_EQ(failure_of([&] { agent.configure_peers(ready.peers.descriptors()); }),
            "InvalidInput: Wait for the active job to finish");
  agent.release.count_down();
  EXPECT_EQ(wait_for_job(agent)["status"], "completed");

  agent.vault_refusal = "Every peer is asleep";
  agent.submit("refresh", Json());
  // The record holds the bare message, without the exception's type name that failure_of puts in
  // front.
  EXPECT_EQ(wait_for_job(agent)["error"], "Every peer is asleep");

  agent.kit_refusal = "Enrol this computer first";
  EXPECT_EQ(failure_of([&] { agent.confirm_recovery(); }), "InvalidInput: Enrol this computer first");

  agent.settings(Json{{"schedule_enabled", true}});
  // Earlier submissions, the refused one included, have already been counted, so the ticks are
  // measured against this baseline.
  const int submitted = agent.submits;
  const double due = agent.summary()["next_backup_at"].get<double>();
  // The boundary is inclusive: one second early submits nothing, and the exact due time submits
  // once.
  agent.schedule_tick(due - 1);
  EXPECT_EQ(agent.submits, submitted);
  agent.schedule_tick(due);
  EXPECT_EQ(agent.submits, submitted + 1);
  // Only the operation is checked, since vault_refusal is still set and keeps this backup from
  // completing.
  EXPECT_EQ(wait_for_job(agent)["operation"], "backup");
}

TEST(AgentJobs, AScheduledBackupThatIsRefusedIsRecordedBlocked) {
  TempDir dir;
  ProbeAgent agent(dir / "profile");
  agent.settings(Json{{"schedule_enabled", true}});
  // Saved null again: the first tick of a new schedule is due at once.
  agent.close();
  // The state is edited only after close, and the reopened agent reads it from disk. The first
  // object still exists by then, but close has given up its hold on the profile.
  Json state = parse_json(read_text(dir / "profile" / "state.json"));
  state["next_backup_at"] = nullptr;
  save_json(dir / "profile" / "state.json", state);

  ProbeAgent reopened(dir / "profile");
  // A fixed clock value passed to schedule_tick, so the test need not wait for real time to pass.
  const double now = 1.75e9;
  reopened.schedule_tick(now);
  EXPECT_EQ(reopened.submits, 1);
  // No start or finish time, since the job never ran. This profile has neither a kit nor a folder,
  // and the kit's message wins, so that check comes first.
  const Json blocked{{"status", "blocked"},
                     {"operation", "backup"},
                     {"error", "Download and confirm your recovery kit first"}};
  Json saved = parse_json(read_text(dir / "profile" / "state.json"));
  EXPECT_EQ(saved["job"], blocked);
  EXPECT_EQ(saved["next_backup_at"], now + 300);
  // The retry is due 300 seconds after the refused tick: 299 adds no submission, 300 adds the
  // second.
  reopened.schedule_tick(now + 299);
  EXPECT_EQ(reopened.submits, 1);
  reopened.schedule_tick(now + 300);
  EXPECT_EQ(reopened.submits, 2);
}

TEST(AgentJobs, UpdateChecksOnThisPlatformRecordTheRefusalAndRetryLater) {
  TempDir dir;
  { Agent agent(dir / "profile"); }
  {
    Agent agent(dir / "profile");
    agent.schedule_tick();  // no release service: no check
    agent.close();
    EXPECT_EQ(agent.summary()["update"], (Json{{"status", "not_configured"}}));
  }
  Json config = parse_json(read_text(dir / "profile" / "config.json"));
  // The "invalid" top-level domain is reserved and never resolves, so no real server can be
  // involved.
  config["release_url"] = "https://releases.invalid/zelvo.json";
  config["release_public_key"] = "AAAA";
  save_json(dir / "profile" / "config.json", config);
  Agent agent(dir / "profile");
  const double before = epoch_seconds();
  agent.schedule_tick();
  agent.close();  // waits for the update worker
  const Json state = parse_json(read_text(dir / "profile" / "state.json"));
  EXPECT_EQ(member_names(state["update"]), (std::vector<std::string>{"status", "error", "checked_at"}));
  EXPECT_EQ(state["update"]["status"], "check_failed");
  // This text shows that the check ended in the platform's refusal and not in a network error.
  EXPECT_EQ(state["update"]["error"],
            "Windows update downloads are disabled on this development platform");
  const double next = state["next_update_at"].get<double>();
  // The retry must fall between 900 and 1200 seconds ahead. The lower bound counts from before the
  // tick and the upper from now, so time spent in the test cannot break either.
  EXPECT_GE(next, before + 900);
  EXPECT_LT(next, epoch_seconds() + 1200);
}

TEST(AgentJobs, CloseWaitsForTheRunningJobAndReleasesTheProfile) {
  ReadyAgent ready;
  {
    ProbeAgent agent(ready.profile);
    ready.prepare(agent);
    agent.hold = true;
    agent.submit("refresh", Json());
    // close blocks this thread until the job ends, so another thread has to open the latch. The
    // pause makes it likely that close is already waiting by then.
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      agent.release.count_down();
    });
    agent.close();
    releaser.join();
    // Read straight after close, so the outcome must be on disk before close returns. The held
    // refresh runs to completion and is not recorded as stopped.
    EXPECT_EQ(parse_json(read_text(ready.profile / "state.json"))["job"]["status"], "completed");
  }
  Agent again(ready.profile);
  EXPECT_EQ(again.summary()["job"]["status"], "completed");
}

TEST(AgentJobs, CloseStopsARunningBackupAndRecordsIt) {
  ReadyAgent ready;
  // Large enough that the backup is still running when close arrives.
  testing::write_random_file(ready.source / "large.bin", 96 * MiB);
  auto agent = ready.open();
  ready.prepare(*agent);
  agent->start();
  agent->submit("backup");
  // Without this wait, close could come before the backup had sent anything.
  ASSERT_TRUE(wait_for_stored_objects(ready.peers));
  agent->close();
  const Json job = parse_json(read_text(ready.profile / "state.json"))["job"];
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error"], STOPPED);
  EXPECT_TRUE(agent->summary()["snapshots"].empty());
}

// ---- the instance lock across processes ----

struct Child {
  pid_t pid = -1;
  // The read end of the pipe that carries the child's standard output; wait_child closes it.
  int out = -1;
};

Child spawn_child(const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec drops both pipe ends in the new program. The copy that dup2 makes on descriptor
  // 1 does not inherit the flag, so the child's output still reaches the pipe.
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(pipe_fds[1], 1);
    std::vector<std::string> argv{ZELVO_AGENT_CHILD};
    argv.insert(argv.end(), args.begin(), args.end());
    // execv needs a null-terminated array of writable pointers. They point into argv's strings, so
    // they are taken only after the last insertion, which could have moved them.
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // With the write end closed on this side, read_line meets end of file if the child exits without
  // printing, and does not wait for ever.
  child.out = pipe_fds[0];
  return child;
}

// Reads byte by byte so that nothing after the newline is consumed. End of file or an error
// returns what has arrived so far.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int wait_child(Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out);
  // A normal exit gives its code, a death by signal the negated signal number, so the two cannot
  // be confused: SIGKILL, signal 9, yields -9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(AgentLock, OneAgentPerProfileInThisProcessAndAnother) {
  TempDir dir;
  const std::string running = "StateError: This Zelvo Backup profile is already running";
  auto first = std::make_unique<Agent>(dir / "profile");
  EXPECT_EQ(failure_of([&] { Agent second(dir / "profile"); }), running);

  // The child process meets the same refusal, prints it and exits with 1.
  Child refused = spawn_child({"open", (dir / "profile").string()});
  EXPECT_EQ(read_line(refused.out), running);
  EXPECT_EQ(wait_child(refused), 1);

  // The object lives on; closing it is enough to let another process open the profile.
  first->close();
  Child granted = spawn_child({"open", (dir / "profile").string()});
  EXPECT_EQ(read_line(granted.out), "opened");
  EXPECT_EQ(wait_child(granted), 0);
  EXPECT_NO_THROW(Agent again(dir / "profile"));
}

TEST(AgentLock, AKilledAgentLosesNoObjectAndNoSettingAndItsJobIsInterrupted) {
  ReadyAgent ready;
  testing::write_random_file(ready.source / "large.bin", 96 * MiB);
  const Bytes payload = random_bytes(4096);
  const std::string object_id = sha256_hex(payload);
  {
    auto agent = ready.open();
    ready.prepare(*agent);
    // Puts an object into the agent's own store, to be found intact after the kill. The end of
    // this block destroys the agent, which frees the profile for the child.
    agent->store()->put("objects", object_id, payload);
  }
  const auto before = profile_files(ready.profile);

  Child child = spawn_child({"backup", ready.profile.string()});
  EXPECT_EQ(read_line(child.out), "running");
  ASSERT_TRUE(wait_for_stored_objects(ready.peers));
  ::kill(child.pid, SIGKILL);
  // Waiting for the child also makes sure that it has ended, and its lock with it, before the
  // profile is opened again.
  EXPECT_EQ(wait_child(child), -SIGKILL);

  Agent agent(ready.profile);
  const Json job = agent.summary()["job"];
  // The killed process could not record an ending itself, so the agent opened here must have
  // turned the job it left running into an interrupted one.
  EXPECT_EQ(job["status"], "interrupted");
  EXPECT_EQ(job["operation"], "backup");
  EXPECT_EQ(job["error"], STOPPED);
  const auto after = profile_files(ready.profile);
  // state.json is left out, since the job's record in it has to change.
  for (const char* kept : {"secrets.bin", "config.json"}) EXPECT_EQ(after.at(kept), before.at(kept));
  EXPECT_EQ(read_text(agent.store()->path("objects", object_id)), payload);
  // Just the payload put in above: the backup's chunks went to the peers and not into this store.
  EXPECT_EQ(agent.summary()["stored_bytes"], 4096);
}

}  // namespace
}  // namespace zelvo
