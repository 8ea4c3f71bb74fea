// Exit statuses of the real binary that scripts and shells act on: a verification that finds
// the data unsafe is not a success, and Ctrl+C ends a one-shot command with 130 after its
// clean-up, while the agent, whose normal end it is, still ends with 0.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "cli/child_process.h"
#include "common/json.h"
#include "support/examine.h"
#include "support/peer_fixture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// Polls until ready() holds, or gives up after a minute for the assertions to report.
void wait_until(const std::function<bool()>& ready) {
  auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!ready() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
}

// Reads the terminal until text has appeared (true) or the child has gone (false).
bool read_until_shown(int master, const std::string& text, std::string& shown) {
  char buffer[4096];
  while (shown.find(text) == std::string::npos) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

struct Ended {
  ProcessResult status;
  std::string out;
  std::string terminal;  // standard error, a terminal
};

// Four real peers, a kit, and a folder of distinct mebibytes: a backup, restore or verify of
// it runs long enough for Ctrl+C to find it at work.
class ExitStatus : public ::testing::Test {
 protected:
  static constexpr int MEBIBYTES = 24;

  void SetUp() override {
    owner_.export_kit(kit_);
    fs::create_directories(source_);
    for (int file = 0; file < 3; ++file) {
      std::string content(MEBIBYTES / 3 * MiB, '\0');
      std::uint32_t state = 2166136261u + static_cast<std::uint32_t>(file);
      for (char& c : content) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
      write_text(source_ / ("part-" + std::to_string(file) + ".bin"), content);
    }
  }

  std::string back_up_in_process() { return owner_.backup({source_})["id"]; }

  ProcessResult zelvo(const std::string& subcommand, std::vector<std::string> args) {
    args.insert(args.begin(), {subcommand, "--kit", kit_.string()});
    return run_zelvo(args);
  }

  std::size_t stored_snapshots() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < peers_.size(); ++i)
      count += entries_of(peers_.store(i).root() / "snapshots").size();
    return count;
  }

  // Runs the command with standard error on a terminal, and presses Ctrl+C once its progress
  // line shows that the operation is under way.
  Ended interrupted_once_progress_shows(const std::vector<std::string>& args) {
    int master = -1, slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Pipe out;
    ChildZelvo child(args, out.write_end, slave);
    close(slave);
    out.close_write();
    Ended ended;
    EXPECT_TRUE(read_until_shown(master, " items", ended.terminal)) << ended.terminal;
    child.interrupt();
    ended.terminal += read_until_closed(master);
    close(master);
    ended.out = read_until_closed(out.read_end);
    ended.status = child.wait();
    return ended;
  }

  PeerFixture peers_{4};
  TempDir work_;
  Vault owner_ = vault_on(peers_);
  fs::path kit_ = work_ / "kit.json";
  fs::path source_ = work_ / "Source";
};

// The JSON is printed as always; the status says whether the snapshot is safe.
TEST_F(ExitStatus, VerifyExitsWith3WhenNotRecoverableAnd4WhenNotFullyReplicated) {
  std::string id = back_up_in_process();
  Json manifest = owner_.manifest(id);
  std::string chunk = manifest["files"][0]["chunks"][0]["id"];
  std::size_t holder = 0;
  while (!fs::exists(peers_.store(holder).path("snapshots", id))) ++holder;

  struct Step {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> args;
    int status;
    bool recoverable, replicated;
  };
  const std::vector<Step> steps{
      {"healthy", [] {}, {id}, 0, true, true},
      {"a holding peer offline", [&] { peers_.take_offline(holder); }, {id}, 4, true, false},
      {"repaired onto the spare peer", [] {}, {id, "--repair"}, 0, true, true},
      {"one chunk gone everywhere",
       [&] {
         for (std::size_t i = 0; i < peers_.size(); ++i)
           fs::remove(peers_.store(i).path("objects", chunk));
       },
       {id}, 3, false, false},
      {"beyond repair", [] {}, {id, "--repair"}, 3, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    ProcessResult result = zelvo("verify", step.args);
    EXPECT_EQ(result.exit_code, step.status) << result.err;
    EXPECT_EQ(result.err, "");
    Json report = parse_json(result.out);
    EXPECT_EQ(report["snapshot"], id);
    EXPECT_EQ(report["recoverable_now"], step.recoverable);
    EXPECT_EQ(report["fully_replicated_now"], step.replicated);
  }
}

// Ctrl+C ends the backup with 130, the progress line erased and nothing half-reported.
TEST_F(ExitStatus, CtrlCDuringABackupExits130) {
  Ended ended = interrupted_once_progress_shows(
      {"backup", "--kit", kit_.string(), source_.string()});
  EXPECT_EQ(ended.status.signal, 0);
  EXPECT_EQ(ended.status.exit_code, 130);
  EXPECT_EQ(ended.terminal.find("Zelvo Backup: "), std::string::npos) << ended.terminal;
  const std::string& terminal = ended.terminal;
  ASSERT_TRUE(terminal.ends_with("\r")) << terminal;
  std::size_t erase = terminal.rfind('\r', terminal.size() - 2);
  ASSERT_NE(erase, std::string::npos) << terminal;
  EXPECT_EQ(terminal.substr(erase), "\r" + std::string(terminal.size() - erase - 2, ' ') + "\r")
      << "the progress line was left on the terminal";
  // Stopped before its end, the backup stored no snapshot; had it reached its end first, it
  // printed the snapshot it stored.
  EXPECT_EQ(stored_snapshots(), ended.out.empty() ? 0u : std::size_t{COPIES}) << ended.out;
}

TEST_F(ExitStatus, CtrlCDuringAVerificationExits130) {
  std::string id = back_up_in_process();
  Ended ended = interrupted_once_progress_shows({"verify", "--kit", kit_.string(), id});
  EXPECT_EQ(ended.status.signal, 0);
  EXPECT_EQ(ended.status.exit_code, 130);
  EXPECT_EQ(ended.terminal.find("Zelvo Backup: "), std::string::npos) << ended.terminal;
}

// The restore is interrupted while it rebuilds files: its staging folder goes with it.
TEST_F(ExitStatus, CtrlCDuringARestoreExits130AndLeavesNoStagingFolder) {
  std::string id = back_up_in_process();
  fs::path parent = work_ / "restores";
  fs::create_directories(parent);
  fs::path destination = parent / "out";
  Pipe out, err;
  ChildZelvo child({"restore", "--kit", kit_.string(), id, destination.string()}, out.write_end,
                   err.write_end);
  out.close_write();
  err.close_write();
  wait_until([&] {
    std::vector<fs::path> entries = entries_of(parent);
    return fs::exists(destination) || (!entries.empty() && bytes_below(entries[0]) >= MiB);
  });
  child.interrupt();
  std::string printed = read_until_closed(out.read_end);
  std::string reported = read_until_closed(err.read_end);
  ProcessResult result = child.wait();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 130);
  EXPECT_EQ(reported, "");
  // Nothing but a whole destination, and that only if the restore reached its end first.
  std::vector<fs::path> left = entries_of(parent);
  EXPECT_TRUE(left.empty() || left == std::vector<fs::path>{destination}) << left.size();
  if (fs::exists(destination)) {
    EXPECT_EQ(bytes_below(destination), MEBIBYTES * MiB);
  }
  EXPECT_EQ(printed.empty(), !fs::exists(destination)) << printed;
}

// The agent is meant to be stopped with Ctrl+C: status 0. Without LOCALAPPDATA its default
// profile is where Linux keeps per-user data.
TEST(ExitStatusOfTheAgent, CtrlCEndsItWith0AndItsDefaultProfileLivesInTheDataHome) {
  TempDir home;
  struct Case {
    std::optional<std::string> xdg_data_home;
    fs::path profile;
  };
  const std::vector<Case> cases{
      {std::nullopt, home / ".local" / "share" / "ZelvoBackup"},
      {(home / "data").string(), home / "data" / "ZelvoBackup"},
      {"relative/data", home / ".local" / "share" / "ZelvoBackup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.string());
    ScopedEnv env({{"LOCALAPPDATA", std::nullopt},
                   {"XDG_DATA_HOME", c.xdg_data_home},
                   {"HOME", home.path().string()},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt}});
    Pipe out, err;
    ChildZelvo child({"agent", "--port", "0"}, out.write_end, err.write_end);
    out.close_write();
    err.close_write();
    // The two start-up lines: the port, then the profile.
    std::string printed;
    read_until_shown(out.read_end, "\nProfile: ", printed);
    std::string profile_line = printed.substr(printed.find("\nProfile: ") + 1);
    read_until_shown(out.read_end, "\n", profile_line);
    EXPECT_EQ(profile_line, "Profile: " + c.profile.string() + "\n");
    EXPECT_TRUE(fs::exists(c.profile / "config.json")) << printed;
    child.interrupt();
    read_until_closed(out.read_end);
    std::string reported = read_until_closed(err.read_end);
    ProcessResult result = child.wait();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0) << reported;
    fs::remove_all(home / ".local");
    fs::remove_all(home / "data");
  }
}

}  // namespace
}  // namespace zelvo::testing
