// A backup or restore killed with SIGKILL at any moment must lose nothing already stored and
// publish nothing torn. Each case kills the real binary at a different point of its work.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "cli/child_process.h"
#include "common/crypto.h"
#include "common/files.h"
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

// Returns an empty list for a missing folder. Errors end the walk instead of throwing, because
// another process may be changing the folder meanwhile.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  return entries;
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

std::int64_t bytes_below(const fs::path& folder) {
  std::int64_t bytes = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) bytes += static_cast<std::int64_t>(it->file_size(ignored));
  }
  return bytes;
}

class KillTest : public ::testing::Test {
 protected:
  KillTest() : vault_(vault_on(peers_)) {
    vault_.export_kit(kit());
    fs::create_directories(source());
    for (int i = 0; i < 3; ++i) {
      std::string content(MiB, '\0');
      // The multiplier differs per file, so byte 128 is 3, 4 and 5 in the three parts, and a
      // restore that mixed them up would fail the comparison.
      for (std::size_t j = 0; j < content.size(); ++j)
        content[j] = static_cast<char>((j * (i + 3)) >> 7);
      write_text(source() / ("part-" + std::to_string(i) + ".bin"), content);
    }
    write_text(source() / "tail.txt", "the end");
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
  for (const auto& [name, copies] : cases) {
    SCOPED_TRACE(name);
    // The stores fill up from case to case, so thresholds count from here. The last case waits for
    // 4 x 3 = 12 new copies; the first waits for none and kills without delay.
    std::size_t objects_before = published(peers_, "objects");
    std::size_t snapshots_before = published(peers_, "snapshots");
    {
      File discard = discarded_output();
      ChildZelvo backup({"backup", "--kit", kit().string(), source().string()}, discard.fd(),
                        discard.fd());
      // The init-capture makes a plain copy of copies, because not every compiler lets a lambda
      // capture a structured binding directly.
      wait_until([&, copies = copies] {
        return published(peers_, "objects") >= objects_before + copies ||
               published(peers_, "snapshots") > snapshots_before;
      });
    }  // SIGKILL

    // Runs before the next backup, so it sees the stores as the kill left them.
    expect_only_whole_objects();
    ProcessResult again = run_zelvo({"backup", "--kit", kit().string(), source().string()});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // Whatever was published verifies in full; a cut-short backup published nothing.
    for (const Json& manifest : vault_.snapshots()) {
      std::string id = manifest["id"];
      // insert reports false for an id met in an earlier case, so each snapshot is verified once.
      if (checked.insert(id).second) {
        EXPECT_EQ(vault_.verify(id)["minimum_copies"], 3);
      }
    }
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

// Ctrl+C unwinds instead: the staging folder goes and the console ends with status 0.
TEST_F(KillTest, InterruptedRestoreRemovesItsStagingFolder) {
  std::string id = vault_.backup({source()})["id"];
  fs::create_directories(work_ / "restores");
  fs::path destination = work_ / "restores" / "out";
  File discard = discarded_output();
  ChildZelvo restore({"restore", "--kit", kit().string(), id, destination.string()}, discard.fd(),
                     discard.fd());
  // Waits for at least 1 MiB of the 3 MiB + 7, so the signal lands in the middle of the work. The
  // empty check has to come before entries[0].
  wait_until([&] {
    std::vector<fs::path> entries = entries_of(work_ / "restores");
    return fs::exists(destination) || (!entries.empty() && bytes_below(entries[0]) >= MiB);
  });
  restore.interrupt();
  // The wait must come before the folder is listed, as the child removes its staging folder before
  // it exits.
  EXPECT_EQ(restore.wait().exit_code, 0);
  // Only a restore that finished before the signal leaves anything: its whole destination.
  std::vector<fs::path> left = entries_of(work_ / "restores");
  EXPECT_TRUE(left.empty() || left == std::vector<fs::path>{destination});
  if (fs::exists(destination)) expect_restored_exactly(destination);
}

}  // namespace
}  // namespace zelvo::testing
