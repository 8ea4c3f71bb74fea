// The scheduler's due times when the wall clock is set back: a due time further ahead than
// the delay that set it is due at once, for backups and for update checks alike.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/agent.h"
#include "agent/agent_fixture.h"
#include "common/errors.h"
#include "support/vault_support.h"

namespace zelvo {
namespace {

using testing::TempDir;
using testing::read_text;

constexpr double DAY = 86400;

// Counts the scheduler's submissions; with the kit never confirmed each one is refused, so a
// submission leaves a blocked record and no job.
class CountingAgent : public Agent {
 public:
  using Agent::Agent;
  ~CountingAgent() override { close(); }
  void submit(const std::string& operation, const Json& data) override {
    ++submits;
    Agent::submit(operation, data);
  }
  double next_backup_at() { return summary()["next_backup_at"].get<double>(); }
  std::atomic<int> submits{0};
};

TEST(AgentSchedule, ABackupDueFurtherAheadThanTheDelayThatSetItIsDueNow) {
  TempDir dir;
  const fs::path profile = dir / "profile";
  double due = 0;
  {
    CountingAgent agent(profile);
    agent.settings(Json{{"schedule_enabled", true}, {"schedule_hours", 1}});
    due = agent.next_backup_at();
    agent.schedule_tick(due - 3600);
    EXPECT_EQ(agent.submits, 0) << "an hour ahead of a 1-hour schedule is not due yet";
    // The clock went back three days: waiting would leave the next backup 75 hours away.
    const double set_back = due - 3 * DAY;
    agent.schedule_tick(set_back);
    ASSERT_EQ(agent.submits, 1);
    EXPECT_EQ(agent.summary()["job"]["status"], "blocked");
    EXPECT_EQ(agent.next_backup_at(), set_back + 300);

    // A due time set by a refusal may lie at most the retry delay ahead.
    agent.schedule_tick(set_back + 299);
    EXPECT_EQ(agent.submits, 1);
    agent.schedule_tick(set_back - 1);
    EXPECT_EQ(agent.submits, 2);

    // Settings set a full interval again, although the last record is still a blocked one.
    agent.settings(Json::object());
    due = agent.next_backup_at();
    agent.schedule_tick(due - 3600);
    EXPECT_EQ(agent.submits, 2);
  }
  // The bound survives a restart.
  CountingAgent agent(profile);
  agent.schedule_tick(due - 3600);
  EXPECT_EQ(agent.submits, 0);
  agent.schedule_tick(due - 3601);
  EXPECT_EQ(agent.submits, 1);
}

fs::path profile_with_release_service(const TempDir& dir) {
  const fs::path profile = dir / "profile";
  { Agent agent(profile); }
  Json config = parse_json(read_text(profile / "config.json"));
  config["release_url"] = "https://releases.invalid/zelvo.json";
  config["release_public_key"] = "AAAA";
  save_json(profile / "config.json", config);
  return profile;
}

// One scheduler tick at now on a fresh opening of the profile; closing waits for any check it
// started. Returns the next check's due time as then saved.
double tick_and_settle(const fs::path& profile, double now) {
  Agent agent(profile);
  agent.schedule_tick(now);
  agent.close();
  return parse_json(read_text(profile / "state.json"))["next_update_at"].get<double>();
}

TEST(AgentSchedule, AnUpdateCheckDueFurtherAheadThanItsRetryAndSpreadIsDueNow) {
  TempDir dir;
  const fs::path profile = profile_with_release_service(dir);
  // Each check on this platform fails and sets the next one 900 to 1199 seconds ahead.
  const double next = tick_and_settle(profile, epoch_seconds());
  EXPECT_EQ(tick_and_settle(profile, next - 1200), next) << "within retry and spread: not due";
  const double after_set_back = tick_and_settle(profile, next - 3 * DAY);
  EXPECT_NE(after_set_back, next) << "three days ahead: due now";
}

// A release service that answers once with an ineligible release, then fails.
class ReleaseAgent : public Agent {
 public:
  using Agent::Agent;
  ~ReleaseAgent() override { close(); }
  Json check_release(const std::string&, const std::string&, const std::string&) override {
    ++checks;
    return Json{{"status", "no_eligible_update"}, {"version", "0.3.3"}};
  }
  std::atomic<int> checks{0};
};

TEST(AgentSchedule, AfterASuccessfulUpdateCheckTheBoundIsTheFullIntervalAndSpread) {
  TempDir dir;
  const fs::path profile = profile_with_release_service(dir);
  double next = 0;
  {
    ReleaseAgent agent(profile);
    agent.schedule_tick(epoch_seconds());
    agent.close();
    ASSERT_EQ(agent.checks, 1);
    EXPECT_EQ(agent.summary()["update"]["status"], "no_eligible_update");
    next = agent.summary()["next_update_at"].get<double>();
  }
  {
    ReleaseAgent agent(profile);
    agent.schedule_tick(next - 22500);
    agent.close();
    EXPECT_EQ(agent.checks, 0) << "21600 plus a spread under 900 seconds ahead is not due";
  }
  ReleaseAgent agent(profile);
  agent.schedule_tick(next - 22501);
  agent.close();
  EXPECT_EQ(agent.checks, 1);
}

}  // namespace
}  // namespace zelvo
