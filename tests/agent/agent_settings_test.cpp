/*
 * Tests how the agent checks and applies a change of settings, using real folders, links and free
 * disk space. A fixture builds a small home folder with the profile inside it and opens an agent
 * there. The first test sends that one agent a table of bad requests and expects each to leave the
 * files and the summary as they were. The others follow accepted changes into config.json,
 * state.json and the store, and check that the allocation cannot drop below what is already in
 * use.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "agent/agent.h"
#include "agent/agent_fixture.h"
#include "common/errors.h"
#include "common/files.h"
#include "support/vault_support.h"

namespace zelvo {
namespace {

using testing::TempDir;
using testing::failure_of;
using testing::profile_files;
using testing::read_text;
using testing::write_text;

// A profile inside a home-like folder, beside real folders to select.
struct SettingsFixture {
  // Members are initialised in this order and each path builds on the one above, so the order
  // matters. On destruction the agent goes first and the temporary folder last.
  TempDir dir;
  // Resolved at once, because the agent stores resolved paths and the tests compare them as text.
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::path profile = home / "profile";
  fs::path photos = home / "photos";
  fs::path music = home / "music";
  // A pointer, so that the agent can be opened after the folders exist and a test can drop it
  // before editing the profile.
  std::unique_ptr<Agent> agent;

  SettingsFixture() {
    // Creates home and photos on the way, which the file written below relies on.
    fs::create_directories(photos / "2024");
    fs::create_directories(music);
    write_text(home / "notes.txt", "a file, not a folder");
    // Cases that use the links skip themselves where none can be made.
    if (testing::symbolic_links_work()) {
      // The two links differ in place: photos-link is itself the folder to select and is refused,
      // while home-link is an ancestor of a selected folder and is accepted.
      testing::make_directory_symlink(photos, home / "photos-link");
      testing::make_directory_symlink(home, dir / "home-link");
    }
    agent = std::make_unique<Agent>(profile);
  }
  std::string at(const fs::path& path) const { return path.string(); }
};

Json folders(std::vector<std::string> paths) { return Json(paths); }

// The request is built by a function because its paths are known only once the fixture exists. The
// message leaves out the "InvalidInput: " that the test puts in front.
struct SettingsCase {
  const char* name;
  std::function<Json(const SettingsFixture&)> changes;
  std::string message;
};

TEST(AgentSettings, EachCheckRefusesWithItsMessageAndChangesNothing) {
  const std::string absent = "Backup folder does not exist";
  const std::string own = "Do not back up the agent's own storage or secrets";
  const std::string overlap = "Selected backup folders overlap";
  const std::string hours = "Schedule must be between 1 and 168 hours";
  const std::string reserve = "Keep at least 1 GiB of free disk space";
  const std::string percent = "Allocation must be between 1 and 100 percent";
  // Numbers sit just outside their limits: 0 and 169 hours, 0 and 101 percent, 1073741823 bytes
  // (one below 1 GiB) and 9223372036854775808 (2^63, one past a signed 64-bit number). The 51
  // folders are all the same one, so the count has to be checked before overlap. A float reserve
  // is refused even when it is whole, but 1e30 gets the message for a number that is too large.
  const std::vector<SettingsCase> cases{
      {"unknown member", [](auto&) { return Json{{"schedule", 1}}; }, "Unknown settings"},
      {"not an object", [](auto&) { return Json::array(); }, "Unknown settings"},
      {"51 folders", [](auto& f) { return Json{{"folders", folders(std::vector<std::string>(51, f.at(f.music)))}}; },
       "Select up to 50 folders"},
      {"folders as text", [](auto& f) { return Json{{"folders", f.at(f.music)}}; },
       "Select up to 50 folders"},
      {"relative folder", [](auto&) { return Json{{"folders", folders({"photos"})}}; },
       "Use absolute folder paths"},
      {"folder not text", [](auto&) { return Json{{"folders", Json::array({7})}}; },
       "Use absolute folder paths"},
      {"missing folder", [](auto& f) { return Json{{"folders", folders({f.at(f.home / "none")})}}; },
       absent},
      {"regular file", [](auto& f) { return Json{{"folders", folders({f.at(f.home / "notes.txt")})}}; },
       absent},
      {"link given directly",
       [](auto& f) { return Json{{"folders", folders({f.at(f.home / "photos-link")})}}; },
       "Linked folders are not supported"},
      {"link with a trailing separator",
       [](auto& f) { return Json{{"folders", folders({f.at(f.home / "photos-link") + "/"})}}; },
       "Linked folders are not supported"},
      {"profile folder", [](auto& f) { return Json{{"folders", folders({f.at(f.profile)})}}; }, own},
      {"storage folder",
       [](auto& f) { return Json{{"folders", folders({f.at(f.profile / "storage")})}}; }, own},
      {"folder holding the profile", [](auto& f) { return Json{{"folders", folders({f.at(f.home)})}}; },
       own},
      {"same folder twice, one with a separator",
       [](auto& f) { return Json{{"folders", folders({f.at(f.photos), f.at(f.photos) + "/"})}}; },
       overlap},
      {"a folder and its subfolder",
       [](auto& f) { return Json{{"folders", folders({f.at(f.photos), f.at(f.photos / "2024")})}}; },
       overlap},
      {"a subfolder and its folder",
       [](auto& f) { return Json{{"folders", folders({f.at(f.photos / "2024"), f.at(f.photos)})}}; },
       overlap},
      {"hours 0", [](auto&) { return Json{{"schedule_hours", 0}}; }, hours},
      {"hours 169", [](auto&) { return Json{{"schedule_hours", 169}}; }, hours},
      {"hours 24.5", [](auto&) { return Json{{"schedule_hours", 24.5}}; }, hours},
      {"hours true", [](auto&) { return Json{{"schedule_hours", true}}; }, hours},
      {"enabled as text", [](auto&) { return Json{{"schedule_enabled", "yes"}}; },
       "Schedule enabled must be true or false"},
      {"reserve below 1 GiB", [](auto&) { return Json{{"reserve_bytes", 1073741823}}; }, reserve},
      {"reserve as float", [](auto&) { return Json{{"reserve_bytes", 2147483648.0}}; }, reserve},
      {"reserve beyond 64 bits",
       [](auto&) { return Json{{"reserve_bytes", std::uint64_t{9223372036854775808ull}}}; },
       "Invalid storage allocation"},
      {"reserve far beyond 64 bits", [](auto&) { return parse_json("{\"reserve_bytes\": 1e30}"); },
       "Invalid storage allocation"},
      {"percent 0", [](auto&) { return Json{{"allocation_percent", 0}}; }, percent},
      {"percent 101", [](auto&) { return Json{{"allocation_percent", 101}}; }, percent},
      // The fixed order: folders are examined before the schedule, whatever the request's order.
      {"first failing check in the fixed order",
       [](auto& f) {
         // The schedule comes first in the request and is also wrong, yet the folder's message is
         // the one expected.
         return Json{{"schedule_hours", 0}, {"folders", folders({f.at(f.home / "none")})}};
       },
       absent},
      {"a good member does not rescue a bad one",
       [](auto& f) {
         // Folders and hours are valid here and are checked before the reserve fails, so they must
         // not be applied until every check has passed.
         return Json{{"folders", folders({f.at(f.music)})}, {"schedule_hours", 12},
                     {"reserve_bytes", 5}};
       },
       reserve},
  };
  // Two entries need photos-link, which the fixture makes only where links work.
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  SettingsFixture fixture;
  const auto before = profile_files(fixture.profile);
  const Json status_before = fixture.agent->summary();
  // All cases share one agent, which works only because each refusal leaves it unchanged; a leak
  // would show in the comparisons of that case.
  for (const SettingsCase& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(failure_of([&] { fixture.agent->settings(test.changes(fixture)); }),
              "InvalidInput: " + test.message);
    EXPECT_EQ(profile_files(fixture.profile), before);
    // The files alone would miss a change made in memory and not yet saved.
    EXPECT_EQ(fixture.agent->summary(), status_before);
  }
}

TEST(AgentSettings, AcceptedChangesAreStoredResolvedAndMoveTheNextBackup) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  SettingsFixture fixture;
  Agent& agent = *fixture.agent;

  // An empty change set moves only the next backup.
  const Json config_before = agent.summary()["config"];
  // Taken before the call, so the due time can lie only slightly above the expected value; 5
  // seconds cover the run time.
  const double before_empty = epoch_seconds();
  agent.settings(Json::object());
  const Json after_empty = agent.summary();
  // The default interval is 24 hours, or 86400 seconds. The due time moves although the schedule
  // is not enabled.
  EXPECT_NEAR(after_empty["next_backup_at"].get<double>(), before_empty + 24 * 3600, 5);
  EXPECT_EQ(after_empty["config"], config_before);

  // A path through a link in an ancestor is accepted and kept in its resolved form.
  const fs::path through_link = fixture.dir / "home-link" / "photos";
  const double before = epoch_seconds();
  // Uses the upper limit of 168 hours and the lower limit of 1 GiB, so both limits count as valid.
  agent.settings(Json{{"folders", folders({through_link.string(), fixture.at(fixture.music) + "/"})},
                      {"schedule_hours", 168},
                      {"schedule_enabled", true},
                      {"reserve_bytes", 1073741824}});
  const Json config = parse_json(read_text(fixture.profile / "config.json"));
  // The link in the path is resolved and the trailing separator dropped, while the order of the
  // request is kept.
  EXPECT_EQ(config["folders"], folders({fixture.at(fixture.photos), fixture.at(fixture.music)}));
  EXPECT_EQ(config["schedule_hours"], 168);
  EXPECT_EQ(config["schedule_enabled"], true);
  EXPECT_EQ(config["reserve_bytes"], 1073741824);
  const Json state = parse_json(read_text(fixture.profile / "state.json"));
  // The due time uses the interval from the same request: 168 hours are 604800 seconds, not the
  // earlier 86400.
  EXPECT_NEAR(state["next_backup_at"].get<double>(), before + 168 * 3600, 5);

  // Gives no reserve, so the 1 GiB saved by the call before still applies: 100 percent means the
  // free space minus that reserve.
  agent.settings(Json{{"schedule_hours", 1}, {"allocation_percent", 100}});
  const std::int64_t free = free_space(fixture.profile);
  const std::int64_t allocated = agent.summary()["config"]["allocation_bytes"].get<std::int64_t>();
  // The free space moves a little between the two looks; the rule is the reserve's.
  EXPECT_NEAR(static_cast<double>(allocated), static_cast<double>(free - GiB), 64.0 * MiB);
  // The open store takes on the new limits at once, without the profile being reopened.
  EXPECT_EQ(agent.store()->quota(), allocated);
  EXPECT_EQ(agent.store()->reserve(), GiB);
  // The allowance is a third of the allocation, rounded down by integer division.
  EXPECT_EQ(agent.summary()["allowance_bytes"], allocated / 3);
}

TEST(AgentSettings, AllocationMayNotFallBelowStoredOrBackedUpBytes) {
  SettingsFixture fixture;
  // The agent must be gone before state.json is replaced, since it holds the profile and keeps its
  // own state in memory.
  fixture.agent->close();
  fixture.agent.reset();
  Json state{{"job", {{"status", "idle"}}},
             {"snapshots", Json::array()},
             {"next_backup_at", nullptr},
             {"update", {{"status", "not_configured"}}},
             {"next_update_at", 0}};
  const std::string id(64, 'a');
  // Three snapshots of 100 bytes make the known backup usage 300 bytes while the store itself
  // stays empty, so the refusal below rests on the snapshots alone.
  for (int i = 0; i < 3; ++i) {
    state["snapshots"].push_back(
        Json{{"id", id}, {"created", "2025-01-02T03:04:05+00:00"}, {"files", 1}, {"bytes", 100}});
  }
  save_json(fixture.profile / "state.json", state);
  // A reserve larger than any free space leaves an allocation of 0 bytes.
  const Json huge_reserve{{"reserve_bytes", std::int64_t{1} << 62}, {"allocation_percent", 50}};
  {
    Agent agent(fixture.profile);
    const auto before = profile_files(fixture.profile);
    EXPECT_EQ(failure_of([&] { agent.settings(huge_reserve); }),
              "InvalidInput: New allocation is below existing storage or backup usage");
    EXPECT_EQ(profile_files(fixture.profile), before);
    // Succeeds only if the refused reserve of 2^62 was dropped; had it been kept, the allocation
    // would again be 0 and below the usage.
    agent.settings(Json{{"allocation_percent", 1}});
  }
  // With no snapshot known and an empty store, an allocation of 0 is accepted.
  state["snapshots"] = Json::array();
  save_json(fixture.profile / "state.json", state);
  Agent agent(fixture.profile);
  // The same request now passes: usage is 0, and an allocation equal to the usage is allowed.
  agent.settings(huge_reserve);
  EXPECT_EQ(agent.summary()["config"]["allocation_bytes"], 0);
  EXPECT_EQ(agent.summary()["config"]["reserve_bytes"], std::int64_t{1} << 62);
}

}  // namespace
}  // namespace zelvo
