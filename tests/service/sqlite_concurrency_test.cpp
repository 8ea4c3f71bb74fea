// The SQLite store under concurrent callers: while another connection to the nonce file holds
// its write lock (as a second serve process may), reads are still answered, and the nonces of
// callers that queue meanwhile are committed together; while one holds the database's (as an
// operator's command may), nonces are still committed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <ostream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "service/service_store.h"
#include "service/sqlite_store.h"
#include "support/portable_support.h"

namespace zelvo::testing {
namespace {

constexpr std::int64_t NOW = 1767225600;
constexpr std::int64_t KEEP = 600;

// A connection of the test's own that holds the database's write lock until released.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.string().c_str(), &db_), SQLITE_OK);
    run("BEGIN IMMEDIATE");
  }
  ~WriteLockHolder() {
    if (holding_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;

  void run(const std::string& sql) {
    char* message = nullptr;
    const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(result, SQLITE_OK) << (message ? message : "") << " in " << sql;
    sqlite3_free(message);
  }
  void commit() {
    run("COMMIT");
    holding_ = false;
  }
  void release() {
    run("ROLLBACK");
    holding_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool holding_ = true;
};

// The number of the system call a thread of this process is blocked in; -1 while it runs.
long system_call_of(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string first;
  in >> first;
  if (first.empty() || first == "running") return -1;
  return std::stol(first);
}

enum class Claimed { fresh, used, failed };

void PrintTo(Claimed claimed, std::ostream* out) {
  *out << (claimed == Claimed::fresh ? "fresh" : claimed == Claimed::used ? "used" : "failed");
}

// One remember_nonce on a thread of its own, watched through its kernel thread id.
class ClaimThread {
 public:
  ClaimThread(ServiceStore& store, const std::string& sender, const std::string& nonce) {
    std::promise<pid_t> id;
    std::future<pid_t> known = id.get_future();
    thread_ = std::thread([this, &store, sender, nonce, id = std::move(id)]() mutable {
      id.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      try {
        outcome_ = store.remember_nonce(sender, nonce, NOW, KEEP) ? Claimed::fresh : Claimed::used;
      } catch (const IoError&) {
        outcome_ = Claimed::failed;
      }
      finished_ = true;
    });
    id_ = known.get();
  }
  ~ClaimThread() {
    if (thread_.joinable()) thread_.join();
  }
  ClaimThread(const ClaimThread&) = delete;
  ClaimThread& operator=(const ClaimThread&) = delete;

  bool finished() const { return finished_; }

  // Until the thread sits in one of the calls, or has finished (which a waiting write does
  // only when its wait for the lock runs out).
  void wait_until_blocked_in(std::initializer_list<long> calls) const {
    while (!finished_) {
      const long call = system_call_of(id_);
      for (const long wanted : calls) {
        if (call == wanted) return;
      }
      std::this_thread::yield();
    }
  }
  // The store waits for another connection's lock by sleeping between tries.
  void wait_until_waiting_for_the_lock() const { wait_until_blocked_in({SYS_clock_nanosleep, SYS_nanosleep}); }
  // Waiting on a mutex or a condition: queued behind a write.
  void wait_until_queued() const { wait_until_blocked_in({SYS_futex}); }

  Claimed outcome() {
    thread_.join();
    return outcome_;
  }

 private:
  std::thread thread_;
  pid_t id_ = 0;
  std::atomic<bool> finished_{false};
  Claimed outcome_ = Claimed::failed;
};

class SqliteConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_sqlite_service_store(path());
    account_ = store_->create_account("owner@example.com", "hash", true, NOW);
    const std::string code = "code-digest";
    store_->add_code(code, account_, NOW + 3600);
    DeviceRecord device;
    device.name = "Study";
    device.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    device.version = "1.4.0";
    device_ = store_->enrol(code, NOW, device, "credential-digest").value();
    store_->record_heartbeat(device_.id, NOW, Json::object());
  }

  fs::path path() const { return dir_ / "service.sqlite3"; }
  fs::path nonce_path() const { return dir_ / "service.sqlite3-nonces"; }

  // Frames in the write-ahead log, which only grows here: nothing copies it back so soon.
  std::uintmax_t log_frames() const {
    constexpr std::uintmax_t LOG_HEADER = 32;
    constexpr std::uintmax_t FRAME_HEADER = 24;
    const std::uintmax_t frame = FRAME_HEADER + static_cast<std::uintmax_t>(page_size());
    return (fs::file_size(fs::path(nonce_path()).concat("-wal")) - LOG_HEADER) / frame;
  }

  int page_size() const {
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
    int size = 0;
    EXPECT_EQ(sqlite3_open(nonce_path().string().c_str(), &db), SQLITE_OK);
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      size = sqlite3_column_int(query, 0);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return size;
  }

  TempDir dir_;
  std::unique_ptr<ServiceStore> store_;
  std::string account_;
  DeviceRecord device_;
};

TEST_F(SqliteConcurrencyTest, ReadsAreAnsweredWhileAWriteWaitsForTheLock) {
  WriteLockHolder other(nonce_path());
  ClaimThread writing(*store_, "sender", "nonce");
  writing.wait_until_waiting_for_the_lock();

  EXPECT_EQ(store_->find_account(account_).value().email, "owner@example.com");
  EXPECT_EQ(store_->password_hash(account_), "hash");
  EXPECT_EQ(store_->accounts().size(), 1u);
  EXPECT_EQ(store_->device_by_credential("credential-digest").value().id, device_.id);
  EXPECT_EQ(store_->find_device(device_.id).value().name, "Study");
  EXPECT_EQ(store_->devices(account_).size(), 1u);
  EXPECT_EQ(store_->peers_for("another-device", NOW, 10).size(), 1u);
  EXPECT_FALSE(writing.finished()) << "the reads waited for the write";

  other.release();
  EXPECT_EQ(writing.outcome(), Claimed::fresh);
}

TEST_F(SqliteConcurrencyTest, NoncesQueuedBehindAWriteAreCommittedTogetherEachAnsweredRightly) {
  ASSERT_TRUE(store_->remember_nonce("sender", "seen-before", NOW, KEEP));
  const std::uintmax_t frames_before = log_frames();
  WriteLockHolder other(nonce_path());
  ClaimThread first(*store_, "sender", "first");
  first.wait_until_waiting_for_the_lock();

  // Every pair twice, and one pair already remembered: each new pair is fresh exactly once.
  constexpr int PAIRS = 12;
  std::vector<std::unique_ptr<ClaimThread>> queued;
  for (int copy = 0; copy < 2; ++copy) {
    for (int pair = 0; pair < PAIRS; ++pair) {
      queued.push_back(std::make_unique<ClaimThread>(*store_, "sender", "nonce-" + std::to_string(pair)));
    }
    queued.push_back(std::make_unique<ClaimThread>(*store_, "sender", "seen-before"));
  }
  for (const auto& claim : queued) claim->wait_until_queued();
  other.release();

  EXPECT_EQ(first.outcome(), Claimed::fresh);
  std::vector<int> fresh(PAIRS + 1, 0);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const Claimed outcome = queued[i]->outcome();
    ASSERT_NE(outcome, Claimed::failed);
    if (outcome == Claimed::fresh) ++fresh[i % (PAIRS + 1)];
  }
  for (int pair = 0; pair < PAIRS; ++pair) EXPECT_EQ(fresh[pair], 1) << "nonce-" << pair;
  EXPECT_EQ(fresh[PAIRS], 0) << "a pair remembered before";
  // One transaction a pair would have written a frame a pair at least.
  EXPECT_LT(log_frames() - frames_before, static_cast<std::uintmax_t>(PAIRS));

  // Committed before they were answered: another store on the file knows every pair.
  auto second = open_sqlite_service_store(path());
  EXPECT_FALSE(second->remember_nonce("sender", "first", NOW, KEEP));
  for (int pair = 0; pair < PAIRS; ++pair) {
    EXPECT_FALSE(second->remember_nonce("sender", "nonce-" + std::to_string(pair), NOW, KEEP)) << pair;
  }
}

// An operator's command writing to the database holds up no authorisation.
TEST_F(SqliteConcurrencyTest, NoncesAreCommittedWhileAnotherConnectionWritesTheDatabase) {
  WriteLockHolder other(path());
  other.run("UPDATE accounts SET approved = 0");
  EXPECT_TRUE(store_->remember_nonce("sender", "nonce", NOW, KEEP));
  EXPECT_FALSE(store_->remember_nonce("sender", "nonce", NOW, KEEP));
  other.commit();
  EXPECT_FALSE(open_sqlite_service_store(path())->remember_nonce("sender", "nonce", NOW, KEEP));
}

TEST_F(SqliteConcurrencyTest, AFailedCommitFailsEveryQueuedNonceAndUsesNoneOfThem) {
  WriteLockHolder other(nonce_path());
  ClaimThread first(*store_, "sender", "first");
  first.wait_until_waiting_for_the_lock();
  std::vector<std::unique_ptr<ClaimThread>> queued;
  for (int i = 0; i < 6; ++i) {
    queued.push_back(std::make_unique<ClaimThread>(*store_, "sender", "nonce-" + std::to_string(i)));
  }
  for (const auto& claim : queued) claim->wait_until_queued();
  // The table goes away under the waiting writes, so each of their transactions fails.
  other.run("DROP TABLE nonces");
  other.commit();

  EXPECT_EQ(first.outcome(), Claimed::failed);
  for (const auto& claim : queued) EXPECT_EQ(claim->outcome(), Claimed::failed);

  WriteLockHolder restore(nonce_path());
  restore.run("CREATE TABLE nonces (sender TEXT NOT NULL, nonce TEXT NOT NULL, keep_until INTEGER NOT NULL)");
  restore.run("CREATE UNIQUE INDEX nonces_by_pair ON nonces (sender, nonce)");
  restore.commit();
  EXPECT_TRUE(store_->remember_nonce("sender", "first", NOW, KEEP));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(store_->remember_nonce("sender", "nonce-" + std::to_string(i), NOW, KEEP));
}

}  // namespace
}  // namespace zelvo::testing
