#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/interrupt.h"
#include "support/examine.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// Bounds every wait, so a broken stop fails the test instead of hanging it.
constexpr auto WAIT_LIMIT = 60s;

// Holds both operations at their first progress report until each has reached it, so the
// stop of the one surely arrives while the other is running.
class Rendezvous {
 public:
  void stopping_one_reached(std::stop_source& stop) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, WAIT_LIMIT, [this] { return other_running_; });
    stop.request_stop();
    stop_requested_ = true;
    changed_.notify_all();
  }
  void other_reached() {
    std::unique_lock lock(mutex_);
    other_running_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, WAIT_LIMIT, [this] { return stop_requested_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool other_running_ = false;
  bool stop_requested_ = false;
};

class OnFirstAdvance : public Progress {
 public:
  explicit OnFirstAdvance(std::function<void()> action) : action_(std::move(action)) {}
  void start(std::int64_t, std::int64_t) override {}
  void advance(std::int64_t, std::int64_t) override {
    if (acted_) return;
    acted_ = true;
    action_();
  }
  void finish() override {}

 private:
  std::function<void()> action_;
  bool acted_ = false;
};

// One owner with peers of its own and a snapshot of a three-chunk file, so every operation
// passes several safe points.
struct Site {
  PeerFixture peers{3};
  Vault vault = vault_on(peers);
  TempDir source;
  TempDir target;
  std::string snapshot;

  Site() {
    write_text(source / "big.bin", std::string(2 * MiB + 1, 'z'));
    snapshot = vault.backup({source.path()})["id"];
  }
};

using Operation = std::function<Json(Site&, Progress*, std::stop_token)>;

// "interrupted", "completed" or the error's text.
std::string outcome_of(const Operation& operation, Site& site, Progress* progress,
                       std::stop_token stop, Json& result) {
  try {
    result = operation(site, progress, std::move(stop));
    return "completed";
  } catch (const Interrupted&) {
    return "interrupted";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(VaultStop, StopsOnlyTheOperationWhoseTokenWasStopped) {
  struct Case {
    const char* name;
    Operation run;
    std::function<void(const Json& result, const Site& site)> check_completed;
  };
  std::atomic<int> restores = 0;  // the two restores of a case run at once
  const std::vector<Case> cases = {
      {"backup",
       [](Site& site, Progress* progress, std::stop_token stop) {
         return site.vault.backup({site.source.path()}, progress, std::move(stop));
       },
       [](const Json& manifest, const Site&) { EXPECT_EQ(manifest["total_bytes"], 2 * MiB + 1); }},
      {"restore",
       [&restores](Site& site, Progress* progress, std::stop_token stop) {
         fs::path destination = site.target / ("out-" + std::to_string(++restores));
         return site.vault.restore(site.snapshot, destination, progress, std::move(stop));
       },
       [](const Json& result, const Site& site) {
         fs::path label = "1-" + fs::canonical(site.source.path()).filename().string();
         fs::path restored = fs::path(result["destination"].get<std::string>()) / label;
         EXPECT_EQ(read_text(restored / "big.bin"), std::string(2 * MiB + 1, 'z'));
       }},
      {"verify",
       [](Site& site, Progress* progress, std::stop_token stop) {
         return site.vault.verify(site.snapshot, false, progress, std::move(stop));
       },
       [](const Json& report, const Site&) {
         EXPECT_EQ(report["objects_checked"], 4);
         EXPECT_EQ(report["minimum_copies"], 3);
       }},
  };
  Site stopped;
  Site other;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rendezvous rendezvous;
    std::stop_source stop_one;
    std::stop_source stop_other;  // never requested
    OnFirstAdvance stopping_progress([&] { rendezvous.stopping_one_reached(stop_one); });
    OnFirstAdvance other_progress([&] { rendezvous.other_reached(); });

    Json other_result;
    std::string other_outcome;
    std::thread other_thread([&] {
      other_outcome = outcome_of(c.run, other, &other_progress, stop_other.get_token(), other_result);
    });
    Json ignored;
    std::string stopped_outcome =
        outcome_of(c.run, stopped, &stopping_progress, stop_one.get_token(), ignored);
    other_thread.join();

    EXPECT_EQ(stopped_outcome, "interrupted");
    ASSERT_EQ(other_outcome, "completed");
    c.check_completed(other_result, other);
    // The stopped operation left nothing: no new snapshot, no destination, no staging folder.
    EXPECT_EQ(stopped.vault.snapshots().size(), 1u);
    EXPECT_TRUE(fs::is_empty(stopped.target.path()));
  }
}

}  // namespace
}  // namespace zelvo::testing
