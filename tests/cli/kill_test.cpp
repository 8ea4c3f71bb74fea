// A backup or restore killed with SIGKILL at any moment must lose nothing already stored and
// publish nothing torn. Each case kills the real binary at a different point of its work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "agent/persistence.h"
#include "cli/child_process.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "peer/peer_client.h"
#include "support/examine.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// The child writes to /dev/null, so it cannot block on a pipe that nobody reads. The returned File
// owns the descriptor.
File discarded_output() { return File(open("/dev/null", O_WRONLY | O_CLOEXEC)); }

// Polls until ready() holds. Each condition also accepts the visible end of the work, so a
// process that finishes first is not waited for.
void wait_until(const std::function<bool()>& ready) {
  // On timeout this returns without reporting anything; the checks after the wait then have to
  // hold at whatever point the work had reached.
  auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!ready() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(500us);
  }
}

bool is_pending(const fs::path& path) { return path.string().ends_with(".pending"); }

std::size_t published(const PeerFixture& peers, const char* kind) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    for (const fs::path& entry : entries_of(peers.store(i).root() / kind)) {
      count += !is_pending(entry);
    }
  }
  return count;
}

class KillTest : public ::testing::Test {
 protected:
  KillTest() : vault_(vault_on(peers_)) {
    vault_.export_kit(kit());
    fs::create_directories(source());
    write_source(0);
  }

  // Contents of their own for each round: a backup sends only what changed since the last one,
  // and each round's backup must have its chunks to send.
  void write_source(int round) {
    for (int i = 0; i < 3; ++i) {
      std::string content(MiB, '\0');
      for (std::size_t j = 0; j < content.size(); ++j)
        content[j] = static_cast<char>(((j * (i + 3)) >> 7) + round);
      write_text(source() / ("part-" + std::to_string(i) + ".bin"), content);
    }
    write_text(source() / "tail.txt", "the end " + std::to_string(round));
  }

  fs::path kit() const { return work_ / "kit.json"; }
  fs::path source() const { return work_ / "Data"; }

  // Every published object is whole: a chunk matches its name, a manifest authenticates.
  void expect_only_whole_objects() {
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      for (const fs::path& entry : entries_of(peers_.store(i).root() / "objects")) {
        if (is_pending(entry)) continue;
        // An object's name is the SHA-256 of its stored bytes, so a cut-off copy cannot match it.
        EXPECT_EQ(sha256_hex(read_text(entry)), entry.filename().string()) << entry;
      }
      for (const fs::path& entry : entries_of(peers_.store(i).root() / "snapshots")) {
        if (is_pending(entry)) continue;
        std::string id = entry.filename();
        EXPECT_NO_THROW(vault_.decrypt(read_text(entry), manifest_context(id))) << entry;
      }
    }
  }

  void expect_restored_exactly(const fs::path& destination) {
    for (const fs::path& file : entries_of(source())) {
      EXPECT_EQ(read_text(destination / "1-Data" / file.filename()), read_text(file)) << file;
    }
  }

  // Must stay declared before vault_, whose initializer uses it. With three peers, three copies of
  // a chunk mean one on each.
  PeerFixture peers_{3};
  TempDir work_;
  Vault vault_;
};

TEST_F(KillTest, KilledBackupLeavesOnlyWholeObjectsAndALaterBackupSucceeds) {
  // Kill once this many more chunk copies are published (four chunks, three copies each).
  const std::vector<std::pair<const char*, std::size_t>> cases = {
      {"at once", 0}, {"first chunk stored", 1}, {"mid-way", 5}, {"last chunk stored", 12}};
  std::set<std::string> checked;
  int round = 0;
  for (const auto& [name, copies] : cases) {
    SCOPED_TRACE(name);
    write_source(++round);
    std::size_t objects_before = published(peers_, "objects");
    std::size_t snapshots_before = published(peers_, "snapshots");
    {
      File discard = discarded_output();
      ChildZelvo backup({"backup", "--kit", kit().string(), source().string()}, discard.fd(),
                        discard.fd());
      wait_until([&, copies = copies] {
        return published(peers_, "objects") >= objects_before + copies ||
               published(peers_, "snapshots") > snapshots_before;
      });
    }  // SIGKILL

    expect_only_whole_objects();
    ProcessResult again = run_zelvo({"backup", "--kit", kit().string(), source().string()});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // Whatever was published verifies in full; a cut-short backup published nothing.
    for (const Json& manifest : vault_.snapshots()) {
      std::string id = manifest["id"];
      if (checked.insert(id).second) {
        EXPECT_EQ(vault_.verify(id)["minimum_copies"], 3);
      }
    }
    // The backup after the kill, resumed from what the killed one placed, restores exactly.
    const fs::path destination = work_ / ("restored-" + std::to_string(round));
    vault_.restore(vault_.snapshots().back()["id"].get<std::string>(), destination);
    expect_restored_exactly(destination);
  }
}

TEST_F(KillTest, KilledRestoreLeavesNoDestinationThatLooksComplete) {
  std::string id = vault_.backup({source()})["id"];
  // Sums over whatever lies in the folder, since the staging folder's full name is not known here.
  // If the restore finishes first, its destination is counted as well.
  auto staging_bytes = [this] {
    std::int64_t bytes = 0;
    for (const fs::path& entry : entries_of(work_ / "restores")) bytes += bytes_below(entry);
    return bytes;
  };
  struct Case {
    const char* name;
    std::function<bool()> moment;
  };
  // Three parts of 1 MiB and the 7-byte tail make 3 MiB + 7, so the last threshold needs the full
  // content to be there, while the first case kills without waiting.
  const std::vector<Case> cases = {
      {"at once", [] { return true; }},
      {"staging folder made", [this] { return !entries_of(work_ / "restores").empty(); }},
      {"first chunk written", [&] { return staging_bytes() >= 1; }},
      {"mid-way", [&] { return staging_bytes() >= 2 * MiB; }},
      {"all written", [&] { return staging_bytes() >= 3 * MiB + 7; }},
  };
  fs::path destination = work_ / "restores" / "out";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(work_ / "restores");
    {
      File discard = discarded_output();
      ChildZelvo restore({"restore", "--kit", kit().string(), id, destination.string()},
                         discard.fd(), discard.fd());
      wait_until([&] { return c.moment() || fs::exists(destination); });
    }  // SIGKILL

    // A destination appears only once it is whole.
    if (fs::exists(destination)) expect_restored_exactly(destination);
    // A leftover staging folder is allowed, but its prefix must set it apart from a finished
    // restore.
    for (const fs::path& entry : entries_of(work_ / "restores")) {
      if (entry == destination) continue;
      EXPECT_TRUE(entry.filename().string().starts_with(".zelvo-restore-")) << entry;
    }
    // Shares the parent folder with whatever the killed run left behind, which shows that
    // leftovers do not block a new restore.
    fs::path retry = work_ / "restores" / "retry";
    ProcessResult again = run_zelvo({"restore", "--kit", kit().string(), id, retry.string()});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    expect_restored_exactly(retry);
    // Leftovers would otherwise satisfy the next case's wait before its own restore had written
    // anything, and the kill would come at the wrong moment.
    fs::remove_all(work_ / "restores");
  }
}

// Ctrl+C unwinds instead: the staging folder goes and the console ends with status 130, as
// shells expect of an interrupted command (0 only when the restore had finished first).
TEST_F(KillTest, InterruptedRestoreRemovesItsStagingFolder) {
  std::string id = vault_.backup({source()})["id"];
  fs::create_directories(work_ / "restores");
  fs::path destination = work_ / "restores" / "out";
  File discard = discarded_output();
  ChildZelvo restore({"restore", "--kit", kit().string(), id, destination.string()}, discard.fd(),
                     discard.fd());
  wait_until([&] {
    std::vector<fs::path> entries = entries_of(work_ / "restores");
    return fs::exists(destination) || (!entries.empty() && bytes_below(entries[0]) >= MiB);
  });
  restore.interrupt();
  const int exit_code = restore.wait().exit_code;
  EXPECT_TRUE(exit_code == 130 || (exit_code == 0 && fs::exists(destination))) << exit_code;
  // Only a restore that finished before the signal leaves anything: its whole destination.
  std::vector<fs::path> left = entries_of(work_ / "restores");
  EXPECT_TRUE(left.empty() || left == std::vector<fs::path>{destination});
  if (fs::exists(destination)) expect_restored_exactly(destination);
}

// ---- a storage peer killed while it stores an object ----

// A real agent, whose output the test reads and which it can pause, resume and kill.
class AgentProcess {
 public:
  explicit AgentProcess(const fs::path& profile) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out_.write_end, 1);
      close_range(3, ~0U, 0);
      const std::string data = profile.string();
      execl(ZELVO_BINARY, ZELVO_BINARY, "agent", "--data", data.c_str(), "--port", "0", nullptr);
      _exit(127);
    }
    out_.close_write();
  }
  ~AgentProcess() {
    if (pid_ > 0) kill_now();
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The agent prints its first line once its store is open and its peer listener serves.
  std::string first_line() {
    std::string line;
    char c = 0;
    while (read(out_.read_end, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Returns once every thread of the agent has stopped, or once it has ended by itself.
  void pause() {
    kill(pid_, SIGSTOP);
    int status = 0;
    while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (!WIFSTOPPED(status)) pid_ = -1;
  }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  void kill_now() {
    if (pid_ < 0) return;
    kill(pid_, SIGKILL);
    reap();
  }
  int interrupt_and_wait() {
    kill(pid_, SIGINT);
    return reap();
  }

 private:
  int reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Pipe out_;
  pid_t pid_ = -1;
};

// The names created in a folder, as the kernel reports them.
class CreatedNames {
 public:
  explicit CreatedNames(const fs::path& folder) : fd_(inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0) {
      throw std::runtime_error("inotify failed");
    }
  }
  ~CreatedNames() { close(fd_); }
  int fd() const { return fd_; }
  std::vector<std::string> take() {
    alignas(inotify_event) char buffer[16384];
    const ssize_t length = read(fd_, buffer, sizeof buffer);
    std::vector<std::string> names;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) names.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return names;
  }

 private:
  int fd_;
};

Json peer_descriptor_of(const fs::path& profile) {
  const Json config = parse_json(read_text(profile / "config.json"));
  const Json secrets = parse_json(unprotect(read_file(profile / "secrets.bin")));
  return Json{{"url", "http://127.0.0.1:" + std::to_string(config["peer_port"].get<int>())},
              {"token", secrets["storage_token"]},
              {"peer_id", read_text(profile / "storage" / "identity")}};
}

std::vector<fs::path> pending_in(const fs::path& storage) {
  std::vector<fs::path> pending;
  for (const char* kind : {"objects", "snapshots"}) {
    for (const fs::path& entry : entries_of(storage / kind)) {
      if (is_pending(entry)) pending.push_back(entry);
    }
  }
  return pending;
}

// Backs up fresh data to the agent and two other peers and pauses the agent whenever it
// creates an object's temporary: if the temporary is still there, the put is in progress
// and the agent is killed; if not, it goes on. A round ends when a put is caught or the
// backup ends; the backup's own outcome does not matter.
std::vector<fs::path> kill_during_a_put(AgentProcess& agent, const fs::path& storage, Vault& vault,
                                        const fs::path& source) {
  CreatedNames created(storage / "objects");
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 6; ++i) {
      write_text(source / ("part-" + std::to_string(i)), random_bytes(MiB));
    }
    Pipe finished;
    std::thread backup([&] {
      try {
        vault.backup({source});
      } catch (const Error&) {
      }
      finished.close_write();
    });
    std::vector<fs::path> caught;
    pollfd watched[] = {{created.fd(), POLLIN, 0}, {finished.read_end, POLLIN, 0}};
    while (caught.empty() && poll(watched, 2, 60000) > 0 && !(watched[1].revents & POLLHUP)) {
      for (const std::string& name : created.take()) {
        if (!name.ends_with(".pending")) continue;
        agent.pause();
        caught = pending_in(storage);
        if (caught.empty()) {
          agent.resume();
        } else {
          agent.kill_now();
          break;
        }
      }
    }
    backup.join();
    if (!caught.empty()) return caught;
  }
  return {};
}

TEST(KilledStoragePeer, ItsNextStartRemovesThePutCutShortAndCountsOnlyTheObjects) {
  TempDir work;
  const fs::path profile = work / "peer";
  const fs::path storage = profile / "storage";
  {
    Agent created(profile);
    created.close();
  }
  Json config = parse_json(read_text(profile / "config.json"));
  config["allocation_bytes"] = 256 * MiB;
  save_json(profile / "config.json", config);

  PeerFixture others(2);
  std::vector<fs::path> cut_short;
  {
    AgentProcess agent(profile);
    ASSERT_TRUE(agent.first_line().starts_with("Zelvo Backup local alpha is running"));
    const Json peers =
        Json::array({peer_descriptor_of(profile), others.descriptor(0), others.descriptor(1)});
    Vault vault = Vault::create(clients_of(peers), GiB);
    fs::create_directories(work / "Data");
    cut_short = kill_during_a_put(agent, storage, vault, work / "Data");
  }
  ASSERT_FALSE(cut_short.empty()) << "no put was caught in progress";

  AgentProcess restarted(profile);
  ASSERT_TRUE(restarted.first_line().starts_with("Zelvo Backup local alpha is running"));
  EXPECT_EQ(pending_in(storage), std::vector<fs::path>{});
  std::int64_t object_bytes = 0;
  for (const char* kind : {"objects", "snapshots"}) {
    for (const fs::path& entry : entries_of(storage / kind)) {
      if (!is_pending(entry)) object_bytes += static_cast<std::int64_t>(fs::file_size(entry));
    }
  }
  const Json status = Client::from_descriptor(peer_descriptor_of(profile))->status();
  EXPECT_EQ(status["used"], object_bytes) << "what the peer tells its clients it holds";
  EXPECT_EQ(restarted.interrupt_and_wait(), 0);
}

}  // namespace
}  // namespace zelvo::testing
